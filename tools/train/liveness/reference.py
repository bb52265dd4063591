"""Reference model of the matcher's liveness networks, layer for layer.

Every operation mirrors the C++ code in matcher/liveness: the same float32
operations in the same order (numpy's elementwise float32 arithmetic is
IEEE single precision, no fused multiply-add), the matcher's square root
(inverse-square-root bit trick, three Newton steps in float) and exp
((1 + x / 2^17)^(2^17) in double), and the fixed-point bilinear resize. The
C++ results therefore agree to the bit, except model C's softmax, which uses
the C library's exp where this uses numpy's (a last-bit difference in double
that float rounding nearly always hides).

All functions work on a batch: arrays of shape (n, channels, rows, cols).
"""
import numpy as np

F = np.float32

# ---------------------------------------------------------------------------
# The matcher core's numeric approximations
# ---------------------------------------------------------------------------


def math_sqrtf(x):
    """float32 square root: magic 0x5F375A86, three Newton steps in float."""
    x = np.asarray(x, dtype=F)
    bits = x.view(np.uint32)
    y = (np.uint32(0x5F375A86) - (bits >> np.uint32(1))).astype(np.uint32).view(F)
    half = x * F(0.5)
    for _ in range(3):
        y = y * (F(1.5) - half * y * y)
    out = F(1.0) / y
    return np.where(x < 0, F(-1.0), out).astype(F)


def math_exp(x):
    """(1 + x / 131072) ** 131072 by seventeen squarings, in double."""
    r = 1.0 + np.asarray(x, dtype=np.float64) / 131072.0
    for _ in range(17):
        r = r * r
    return r


def math_floor(x):
    """x truncated toward zero, minus 1 when negative with a fraction."""
    x = float(x)
    i = int(x)  # truncation toward zero
    fraction = np.float32(float(i) - x)
    if x < 0 and fraction != 0:
        return i - 1
    return i


# ---------------------------------------------------------------------------
# Anti-spoof network
# ---------------------------------------------------------------------------

SIXTH = F(0.16666667)
SPOOF_BLOCKS = [(2, 16, 24), (1, 24, 24), (2, 24, 32), (1, 32, 32),
                (2, 32, 48), (1, 48, 48), (2, 48, 48), (1, 48, 48)]  # stride, in, out
SPOOF_PARAMS = 105390


def spoof_layout():
    """(name, shape) of every tensor of the parameter block, in order."""
    out = [('stem.w', (16, 1, 3, 3)), ('stem.b', (16,))]
    for k, (_, ci, co) in enumerate(SPOOF_BLOCKS):
        ce, cr = 4 * ci, co // 4
        out += [(f'b{k}.expand.w', (ce, ci)), (f'b{k}.expand.b', (ce,)),
                (f'b{k}.dw.w', (ce, 3, 3)), (f'b{k}.dw.b', (ce,)),
                (f'b{k}.project.w', (co, ce)), (f'b{k}.project.b', (co,)),
                (f'b{k}.se_reduce.w', (cr, co)), (f'b{k}.se_reduce.b', (cr,)),
                (f'b{k}.se_expand.w', (co, cr)), (f'b{k}.se_expand.b', (co,))]
    out += [('head.w', (2, 48)), ('head.b', (2,))]
    return out


def split(block, layout):
    """Named views of a flat float32 parameter block."""
    tensors, at = {}, 0
    for name, shape in layout:
        n = int(np.prod(shape))
        tensors[name] = block[at:at + n].reshape(shape)
        at += n
    assert at == block.size, (at, block.size)
    return tensors


def conv1x1(x, w, b):
    """bias, then + w[o, i] * x[i] for i in order (per output element)."""
    n, _, h, wd = x.shape
    y = np.broadcast_to(b.reshape(1, -1, 1, 1), (n, w.shape[0], h, wd)).astype(F)
    for i in range(w.shape[1]):
        y = y + w[:, i].reshape(1, -1, 1, 1) * x[:, i:i + 1]
    return y


def pad(x, p):
    return np.pad(x, ((0, 0), (0, 0), (p, p), (p, p))).astype(F)


def out_size(size, p, stride):
    return (size + 2 * p - 3) // stride + 1


def conv3x3_full(bordered, w, b, stride, ho, wo):
    """Stem convolution: bias, then per input channel the 3x3 sum (from 0,
    kernel row then column) added."""
    n = bordered.shape[0]
    co, ci = w.shape[:2]
    y = np.broadcast_to(b.reshape(1, -1, 1, 1), (n, co, ho, wo)).astype(F)
    for i in range(ci):
        s = np.zeros((n, co, ho, wo), dtype=F)
        for ky in range(3):
            for kx in range(3):
                tap = bordered[:, i:i + 1, ky:ky + stride * (ho - 1) + 1:stride, kx:kx + stride * (wo - 1) + 1:stride]
                s = s + w[:, i, ky, kx].reshape(1, -1, 1, 1) * tap
        y = y + s
    return y


def dwconv3x3(bordered, w, b, stride, ho, wo):
    """bias + (the 3x3 sum from 0, kernel row then column), per channel."""
    n, c = bordered.shape[:2]
    s = np.zeros((n, c, ho, wo), dtype=F)
    for ky in range(3):
        for kx in range(3):
            tap = bordered[:, :, ky:ky + stride * (ho - 1) + 1:stride, kx:kx + stride * (wo - 1) + 1:stride]
            s = s + w[:, ky, kx].reshape(1, -1, 1, 1) * tap
    return b.reshape(1, -1, 1, 1) + s


def relu(x):
    return np.where(x > 0, x, F(0.0)).astype(F)


def hard_swish(x):
    mid = (x * SIXTH + F(0.5)) * x
    return np.where(x < -3, F(0.0), np.where(x <= 3, mid, x)).astype(F)


def hard_sigmoid(x):
    mid = x * SIXTH + F(0.5)
    return np.where(x < -3, F(0.0), np.where(x > 3, F(1.0), mid)).astype(F)


def global_pool(x):
    """Sum in storage order in float, divided by float(h * w)."""
    n, c, h, w = x.shape
    flat = x.reshape(n, c, h * w)
    s = np.zeros((n, c), dtype=F)
    for p in range(h * w):
        s = s + flat[:, :, p]
    return (s / F(h * w)).reshape(n, c, 1, 1)


def max_pool2(x):
    n, c, h, w = x.shape
    h2, w2 = h // 2, w // 2
    a = x[:, :, 0:2 * h2:2, 0:2 * w2:2]
    b = x[:, :, 0:2 * h2:2, 1:2 * w2:2]
    c_ = x[:, :, 1:2 * h2:2, 0:2 * w2:2]
    d = x[:, :, 1:2 * h2:2, 1:2 * w2:2]
    top = np.where(a > b, a, b)
    bottom = np.where(c_ > d, c_, d)
    return np.where(top > bottom, top, bottom).astype(F)


def spoof_block(x, t, k, stride):
    expanded = hard_swish(conv1x1(x, t[f'b{k}.expand.w'], t[f'b{k}.expand.b']))
    ho, wo = out_size(x.shape[2], 1, stride), out_size(x.shape[3], 1, stride)
    dw = hard_swish(dwconv3x3(pad(expanded, 1), t[f'b{k}.dw.w'], t[f'b{k}.dw.b'], stride, ho, wo))
    p = conv1x1(dw, t[f'b{k}.project.w'], t[f'b{k}.project.b'])
    pooled = global_pool(p)
    reduced = relu(conv1x1(pooled, t[f'b{k}.se_reduce.w'], t[f'b{k}.se_reduce.b']))
    gate = hard_sigmoid(conv1x1(reduced, t[f'b{k}.se_expand.w'], t[f'b{k}.se_expand.b']))
    p = p * gate
    return x + p if stride == 1 else p


def softmax_approx(logits):
    """Softmax over the last axis with math_exp, sums in float in order."""
    m = logits[..., 0]
    for i in range(1, logits.shape[-1]):
        m = np.where(logits[..., i] > m, logits[..., i], m)
    d = (logits - m[..., None]).astype(F)
    e = math_exp(d).astype(F)
    return softmax_finish(e)


def softmax_finish(e):
    s = np.zeros(e.shape[:-1], dtype=F)
    for i in range(e.shape[-1]):
        s = s + e[..., i]
    return (e / s[..., None]).astype(F)


def softmax_std(logits):
    m = logits[..., 0]
    for i in range(1, logits.shape[-1]):
        m = np.where(logits[..., i] > m, logits[..., i], m)
    d = (logits - m[..., None]).astype(F)
    return softmax_finish(np.exp(d.astype(np.float64)).astype(F))


def score_of(p0):
    """(int)(p0 * 65536.0f), truncated toward zero."""
    return np.trunc(np.asarray(p0, dtype=F) * F(65536.0)).astype(np.int64)


def spoof_forward(images, block):
    """images: (n, rows, cols) uint8. Returns the class probabilities (n, 2)."""
    t = split(np.asarray(block, dtype=F), spoof_layout())
    x = (images.astype(np.float64) / 255.0).astype(F)[:, None]
    ho, wo = out_size(x.shape[2], 3, 2), out_size(x.shape[3], 3, 2)
    x = relu(conv3x3_full(pad(x, 3), t['stem.w'], t['stem.b'], 2, ho, wo))
    x = max_pool2(x)
    for k, (stride, _, _) in enumerate(SPOOF_BLOCKS):
        x = spoof_block(x, t, k, stride)
    pooled = global_pool(x)
    logits = conv1x1(pooled, t['head.w'].reshape(2, 48), t['head.b'])[:, :, 0, 0]
    return softmax_approx(logits)


# ---------------------------------------------------------------------------
# Liveness models A, B and C
# ---------------------------------------------------------------------------

STAGE_INPUTS = [1, 8, 16, 32, 64]
MODELS = {
    # stage-5 channels, classes, batch normalisation, mean image, dense inputs
    'a': dict(k=3, classes=3, bn=True, mean=True, dense=30, rows=80, cols=36, params=29580),
    'b': dict(k=4, classes=2, bn=True, mean=False, dense=64, rows=128, cols=32, params=27318),
    'c': dict(k=4, classes=2, bn=False, mean=False, dense=80, rows=None, cols=None, params=26854),
}


def stage_outputs(model, s):
    return STAGE_INPUTS[s + 1] if s < 4 else MODELS[model]['k']


def liveness_layout(model):
    m = MODELS[model]
    out = []
    if m['mean']:
        out.append(('mean', (m['rows'], m['cols'])))
    if m['bn']:
        for s in range(5):
            c = stage_outputs(model, s)
            out.append((f's{s}.bn', (4, c)))  # beta, gamma, running mean, running variance
    for s in range(5):
        c = stage_outputs(model, s)
        out += [(f's{s}.w', (c, STAGE_INPUTS[s], 3, 3)), (f's{s}.b', (c,))]
    out += [('dense.w', (m['classes'], m['dense'])), ('dense.b', (m['classes'],))]
    return out


def conv_layer(x, w, b):
    """Per output channel: sum over input channels of their plane
    convolutions (each summed from 0, kernel row then column), then + bias."""
    n, ci, h, wd = x.shape
    co = w.shape[0]
    xb = pad(x, 1)
    out = np.zeros((n, co, h, wd), dtype=F)
    for c in range(ci):
        plane = np.zeros((n, co, h, wd), dtype=F)
        for i in range(3):
            for j in range(3):
                plane = plane + w[:, c, i, j].reshape(1, -1, 1, 1) * xb[:, c:c + 1, i:i + h, j:j + wd]
        out = out + plane
    return out + b.reshape(1, -1, 1, 1)


def batch_norm(x, bn):
    beta, gamma, mean, var = bn
    d = math_sqrtf(var + F(1e-5))
    s = gamma / d
    t = beta - (gamma * mean) / d
    return s.reshape(1, -1, 1, 1) * x + t.reshape(1, -1, 1, 1)


def liveness_forward(model, planes, block):
    """planes: (n, rows, cols) float32 (the network's input plane, before its
    input preparation). Returns the class probabilities."""
    m = MODELS[model]
    t = split(np.asarray(block, dtype=F), liveness_layout(model))
    x = np.asarray(planes, dtype=F)
    if m['mean']:
        x = x - t['mean']
    else:
        x = x / F(255.0)
    x = x[:, None].astype(F)
    for s in range(5):
        y = conv_layer(x, t[f's{s}.w'], t[f's{s}.b'])
        if m['bn']:
            y = batch_norm(y, t[f's{s}.bn'])
        y = relu(y)
        x = max_pool2(y) if s < 4 else y
    flat = x.reshape(x.shape[0], -1)
    w, b = t['dense.w'], t['dense.b']
    assert flat.shape[1] == m['dense'], flat.shape
    s = np.zeros((flat.shape[0], w.shape[0]), dtype=F)
    for j in range(flat.shape[1]):
        s = s + w[:, j][None] * flat[:, j:j + 1]
    logits = s + b[None]
    return softmax_std(logits) if model == 'c' else softmax_approx(logits)


# ---------------------------------------------------------------------------
# Input preparation of the three models' entry points
# ---------------------------------------------------------------------------


def widen(image, left=2, right=2):
    return np.pad(image, ((0, 0), (left, right)), constant_values=255)


def half_rows(image):
    """Every second row counted back from the last, as float32."""
    h = image.shape[-2]
    h2 = h // 2
    first = h - 2 * h2 + 1
    return image[..., first:first + 2 * h2:2, :].astype(F)


def plane_a(image):
    """Model A's 80 x 36 plane of a 36 x 160 image (32 x 160 ones widened)."""
    if image.shape[-1] == 32 and image.shape[-2] == 160:
        image = widen(image)
    return half_rows(image)


def resize_bilinear(src, dw=32, dh=128):
    """The fixed-point bilinear resize (11-bit weights) of model B, on one
    image (sh, sw) or a batch (n, sh, sw)."""
    src = np.asarray(src, dtype=np.int64)
    sh, sw = src.shape[-2:]
    scale_x, scale_y = sw / dw, sh / dh

    def weight(frac):
        w = int(np.trunc(np.float32(np.float32(1.0) - np.float32(frac)) * np.float32(2048.0)))
        return max(-32768, min(32767, w))

    ys, wy0 = [], []
    for i in range(dh):
        fy = np.float32((i + 0.5) * scale_y - 0.5)
        y0 = math_floor(fy)
        fy_frac = np.float32(fy - np.float32(y0))
        y = sh - 2 if y0 >= sh - 2 else y0
        ys.append(max(y, 0))
        wy0.append(weight(fy_frac))
    xs, wx0 = [], []
    for j in range(dw):
        fx = np.float32((j + 0.5) * scale_x - 0.5)
        x0 = math_floor(fx)
        fx_frac = np.float32(fx - np.float32(x0))
        if x0 < 0:
            fx_frac, x0 = np.float32(0.0), 0
        if x0 >= sw - 1:
            fx_frac, x0 = np.float32(0.0), sw - 2
        xs.append(x0)
        wx0.append(weight(fx_frac))
    ys, xs = np.array(ys), np.array(xs)
    wy0 = np.array(wy0)[:, None]
    wy1 = 2048 - wy0
    wx0 = np.array(wx0)[None, :]
    wx1 = 2048 - wx0
    top, bottom = src[..., ys, :], src[..., ys + 1, :]
    left = top[..., xs] * wy0 + bottom[..., xs] * wy1
    right = top[..., xs + 1] * wy0 + bottom[..., xs + 1] * wy1
    return ((left * wx0 + right * wx1) >> 22).astype(np.uint8)
