"""Trains the four liveness weight sets of the matcher and writes them as
generated C++ sources, with the MANIFEST and TRAINING_LOG.md beside this
script.

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVREL_TESTS=OFF
    cmake --build build/rel --target kivrel_liveness_frames
    /usr/bin/python3 tools/train/liveness/train.py --tool build/rel/bin/kivrel_liveness_frames

Data: synthetic fingers from the finger generator (their own seeds for
training and for measurement) and windows of the FVC2002 B sets, fingers
101-106 for training, 107-110 held out for measurement; for model C also the
windows of the training persons of uareu_sample and crossmatch_sample (the
split of tools/train/decision/data/real_split.txt; persons 57 and 76 are held
out and never read here); frames that are not fingers and simulated
artefacts from generators.py. Model C (finger against
non-finger) and the skin models A and B are measured on held-out frames; the
anti-spoof network only on simulated artefacts: no real spoof data exists
here, and nothing here claims presentation-attack detection.

Deterministic for a fixed seed, data and thread count (2).
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..', '..'))
sys.path.insert(0, HERE)

import export  # noqa: E402
import frames  # noqa: E402
import generators as gen  # noqa: E402
import reference as ref  # noqa: E402

# torch and the networks built on it (models.py), loaded by load_torch once
# the command line holds.
torch = Fn = models = None
# How the frames tool (--tool) is built.
TOOL_BUILD = ('cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && '
              'cmake --build build/rel --target kivrel_liveness_frames')

SEED = 20261214
THREADS = 2  # other jobs share the machine: more threads only wait on each other
SYNTH_TRAIN = dict(seed=101, fingers=160, impressions=40)
SYNTH_HELD_OUT = dict(seed=202, fingers=50, impressions=40)
FVC_SETS = {'DB1_B': 500.0, 'DB2_B': 569.0, 'DB3_B': 500.0, 'DB4_B': 500.0}
FVC_TRAIN = range(101, 107)
FVC_HELD_OUT = range(107, 111)
# The two sets of shared persons: their training persons' windows join model
# C's finger frames as cut (pale optical sensors, unlike FVC2002).
SHARED_SETS = {'uareu_sample': 500.0, 'crossmatch_sample': 500.0}
SPLIT = os.path.join(ROOT, 'tools', 'train', 'decision', 'data', 'real_split.txt')
SHARED_PER_SET = 4000  # windows per set, as for the FVC2002 sets
WINDOW_STEP = 16
FINGER_CUT = 29999  # the finger judge goes on when the score exceeds this
FRAME = (80, 64)
PLANE_A = (160, 36)
IMAGE_B = (160, 32)
# The benchmark's grey-level mapping: the simulated sensor's pooled histogram.
GREY_REFERENCE = gen.read_grey_reference(os.path.join(ROOT, 'tools', 'synth', 'sensor_grey_reference.txt'))


def log(*args):
    print(*args, flush=True)


# ---------------------------------------------------------------------------
# Data
# ---------------------------------------------------------------------------


def check_tool(tool):
    """Ends the run at once, with one line naming the program, the option and
    the command that builds the program, when --tool names nothing this user
    can run."""
    if shutil.which(tool) is None:
        why = 'is not an executable program' if os.path.exists(tool) else 'no such program'
        sys.exit(f'train.py: --tool {tool}: {why} (build it: {TOOL_BUILD})')


def load_torch():
    """Loads torch and the networks. They come after the command line's
    checks, so that a wrong --tool is refused at once, torch or not; without
    torch the run ends with one line that says how to install it."""
    global torch, Fn, models
    try:
        import torch
        import torch.nn.functional as Fn
        import models
    except ImportError as e:
        sys.exit(f'train.py: {e.name} is not installed for {sys.executable} (scripts/setup.sh --training installs it)')


def run_tool(tool, args):
    """Runs kivrel_liveness_frames; a program that cannot be started, fails
    or is killed ends the run with one line naming it and its mode (its own
    messages stand above that line), and one that cannot be started with the
    command that builds it."""
    cmd = [tool] + [str(a) for a in args]
    try:
        rc = subprocess.run(cmd).returncode
    except OSError as e:
        sys.exit(f'train.py: --tool {tool}: cannot be run ({e.strerror}; build it: {TOOL_BUILD})')
    if rc != 0:
        how = f'exit status {rc}' if rc > 0 else f'signal {-rc}'
        sys.exit(f'train.py: --tool {tool} {cmd[1]} failed ({how})')


def fvc_files(root, fingers, sets=FVC_SETS):
    out = []
    for db in sets:
        out += [os.path.join(root, db, f'{f}_{i}.pgm') for f in fingers for i in range(1, 9)]
    return out


def files_hash(paths):
    h = hashlib.sha256()
    for p in paths:
        with open(p, 'rb') as f:
            h.update(f.read())
    return h.hexdigest()


def shared_training_fingers(split=SPLIT, leave_out=()):
    """{set: training fingers} of the shared sets in the split file, without
    the fingers of the persons in leave_out."""
    out = {db: [] for db in SHARED_SETS}
    with open(split) as f:
        for line in f:
            fields = line.split()
            if line.startswith('#') or len(fields) < 3 or fields[0] not in SHARED_SETS:
                continue
            if fields[2] == 'training' and int(fields[1]) // 100 not in leave_out:
                out[fields[0]].append(int(fields[1]))
    return out


def shared_files(data, fingers):
    return [os.path.join(data, db, f'{f}_{i}.pgm') for db in SHARED_SETS for f in fingers[db] for i in range(1, 9)]


def check_hashes(data, db, fingers, split=SPLIT):
    """Each finger's eight impressions must be those the split file names."""
    want = {}
    with open(split) as f:
        for line in f:
            fields = line.split()
            if not line.startswith('#') and len(fields) >= 4 and fields[0] == db:
                want[int(fields[1])] = fields[3]
    for finger in fingers:
        if files_hash([os.path.join(data, db, f'{finger}_{i}.pgm') for i in range(1, 9)]) != want.get(finger):
            sys.exit(f'train.py: {db} {finger}: impressions differ from {split}')


def load_sources_shared(tool, data, work, fingers, tag):
    """{set: records} of the given fingers of the shared sets."""
    out = {}
    for db, dpi in SHARED_SETS.items():
        path = os.path.join(work, f'shared_{db}_{tag}.bin')
        run_tool(tool, ['fvc', dpi, path] + shared_files(data, {k: (fingers[k] if k == db else []) for k in SHARED_SETS}))
        out[db] = list(frames.read_records(path))
    return out


def load_sources(tool, fvc_root, work, data=None, shared=None):
    """Record lists: synthetic training and held-out streams, FVC training and
    held-out streams (per set), and the training streams of the shared sets
    (shared: their fingers per set, data: the folder that holds them)."""
    os.makedirs(work, exist_ok=True)
    out = {}
    for name, cfg in (('synthetic_train', SYNTH_TRAIN), ('synthetic_held_out', SYNTH_HELD_OUT)):
        path = os.path.join(work, name + '.bin')
        run_tool(tool, ['synthetic', cfg['seed'], cfg['fingers'], cfg['impressions'], path])
        out[name] = list(frames.read_records(path))
    for part, fingers in (('train', FVC_TRAIN), ('held_out', FVC_HELD_OUT)):
        records = []
        for db, dpi in FVC_SETS.items():
            path = os.path.join(work, f'fvc_{db}_{part}.bin')
            paths = [os.path.join(fvc_root, db, f'{f}_{i}.pgm') for f in fingers for i in range(1, 9)]
            run_tool(tool, ['fvc', dpi, path] + paths)
            out[f'fvc_{db}_{part}'] = list(frames.read_records(path))
            records += out[f'fvc_{db}_{part}']
        out['fvc_' + part] = records
    for db, records in load_sources_shared(tool, data, work, shared, 'train').items():
        out[f'shared_{db}_train'] = records
    return out


def subsample(rng, arr, limit):
    if len(arr) <= limit:
        return arr
    return arr[np.sort(rng.choice(len(arr), limit, replace=False))]


def master_windows(rng, records, rows, cols, per_master):
    """Windows of the synthetic whole-finger renders, made to look like frames."""
    wins = frames.cut_windows([r for r in records if r[0] == frames.KIND_MASTER], rows, cols, 12)
    wins = subsample(rng, wins, per_master * sum(1 for r in records if r[0] == frames.KIND_MASTER))
    return np.stack([gen.render_to_sensor(rng, w) for w in wins])


# ---------------------------------------------------------------------------
# Training
# ---------------------------------------------------------------------------


def train(net, x, y, epochs, batch=64, lr=3e-3, weight_decay=1e-4, class_weights=None):
    # Channels-last convolutions run several times faster on the CPU here.
    net.to(memory_format=torch.channels_last)
    # Grey levels stay 8-bit until a batch is formed: the sets are large.
    x = torch.from_numpy(np.ascontiguousarray(x))
    y = torch.tensor(y, dtype=torch.long)
    g = torch.Generator().manual_seed(SEED)
    opt = torch.optim.AdamW(net.parameters(), lr=lr, weight_decay=weight_decay)
    steps = epochs * ((len(x) + batch - 1) // batch)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=lr, total_steps=steps)
    # Denormal floats slow the CPU down many times; flushing them is harmless
    # while training, but the reference model and the export keep them.
    torch.set_flush_denormal(True)
    net.train()
    for epoch in range(epochs):
        order = torch.randperm(len(x), generator=g)
        total, correct, count = 0.0, 0, 0
        for k in range(0, len(x), batch):
            idx = order[k:k + batch]
            xb = x[idx].float()
            # Mirror images of fingers and of everything else are as likely.
            flip = torch.rand(2, generator=g)
            if flip[0] < 0.5:
                xb = xb.flip(2)
            if flip[1] < 0.5:
                xb = xb.flip(1)
            out = net(xb)
            loss = Fn.cross_entropy(out, y[idx], weight=class_weights)
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            total += float(loss) * len(idx)
            correct += int((out.argmax(1) == y[idx]).sum())
            count += len(idx)
        log(f'  epoch {epoch + 1}/{epochs}: loss {total / count:.4f}, accuracy {correct / count:.4f}')
    torch.set_flush_denormal(False)
    net.eval()


def probabilities(net, x, batch=512):
    out = []
    with torch.no_grad():
        for k in range(0, len(x), batch):
            out.append(torch.softmax(net(torch.from_numpy(np.asarray(x[k:k + batch], dtype=np.float32))), 1).numpy())
    return np.concatenate(out)


def scores(p):
    return ref.score_of(p[:, 0].astype(np.float32))


def agreement(reference_fn, block, net, x, count=256):
    """Largest score difference between torch and the exact reference."""
    x = x[:count]
    p_ref = reference_fn(x, block)
    p_torch = probabilities(net, x)
    return int(np.abs(scores(p_ref) - scores(p_torch)).max())


def rate(mask):
    return f'{100.0 * float(np.mean(mask)):.2f} % ({int(np.sum(mask))} of {len(mask)})'


# ---------------------------------------------------------------------------
# The four models
# ---------------------------------------------------------------------------


def appearance_variants(rng, frames_in):
    """Each frame under one or two of the appearances of other sensors and
    skins (dry, pale, broken, low-contrast, dark, blotched), and the names."""
    out, names = [], []
    for f in frames_in:
        x, name = gen.appearance(rng, f)
        out.append(x)
        names.append(name)
    return np.stack(out), names


def mapped(frames_in):
    return np.stack([gen.map_grey_levels(GREY_REFERENCE, f) for f in frames_in])


def train_model_c(rng, d, report):
    log('model C: finger against non-finger, 80 x 64 frames')
    base = np.concatenate([d['syn_frames'], d['fvc_frames_c'], d['shared_frames_c']])
    looks, _ = appearance_variants(rng, base[2::3])
    fingers = np.concatenate([base, np.stack([gen.vary_finger(rng, f) for f in base[::3]]),
                              np.stack([gen.degrade_finger(rng, f) for f in base[1::3]]),
                              looks, mapped(d['fvc_frames_c'][::2]), mapped(d['shared_frames_c'][::2])])
    others, _ = gen.non_fingers(rng, len(fingers), *FRAME, d['syn_frames'])
    x = np.concatenate([fingers, others])
    y = np.concatenate([np.zeros(len(fingers)), np.ones(len(others))])
    net = models.LivenessNet('c')
    start = time.time()
    # A real finger refused costs the user a touch: fingers weigh more.
    train(net, x, y, epochs=6, class_weights=torch.tensor([1.5, 1.0]))
    seconds = time.time() - start
    block = net.export()

    held_others, kinds = gen.non_fingers(np.random.default_rng(SEED + 7), 4000, *FRAME, d['syn_held_frames'])
    s_real = scores(probabilities(net, d['fvc_held_frames']))
    s_syn = scores(probabilities(net, d['syn_held_frames']))
    s_other = scores(probabilities(net, held_others))
    diff = agreement(lambda v, b: ref.liveness_forward('c', v.astype(np.float32), b), block, net,
                     np.concatenate([d['fvc_held_frames'][:128], held_others[:128]]).astype(np.float32))
    lines = [
        '## Model C (finger judge)',
        '',
        f'Training: {len(fingers)} finger frames ({len(d["syn_frames"])} synthetic impressions, '
        f'{len(d["fvc_frames_c"])} FVC2002 windows of fingers 101-106, at most 4000 per set, '
        f'{len(d["shared_frames_c"])} windows as cut of the training persons of '
        + ', '.join(f'{db} ({len(d["shared_fingers"][db])} fingers)' for db in SHARED_SETS)
        + f', at most {SHARED_PER_SET} per set; of these again '
        f'{len(base[::3]) + len(base[1::3])} under other contrast and noise or degraded by noise, blur and dry '
        f'patches, {len(looks)} under one or two appearances of other sensors and skins (dry, pale, broken, '
        f'low-contrast, dark, blotched), and {len(d["fvc_frames_c"][::2]) + len(d["shared_frames_c"][::2])} real '
        'windows mapped onto the simulated '
        f'sensor\'s grey levels) and {len(others)} non-finger frames; 6 epochs, finger errors weighed 1.5 times, '
        f'{seconds:.0f} s.',
        '',
        f'Held out, cut: score > {FINGER_CUT} of 65536. Real finger windows: FVC2002 fingers '
        f'{FVC_HELD_OUT[0]}-{FVC_HELD_OUT[-1]} of every set, never trained on, windows with at least 90 % '
        'foreground on a 16-pixel grid; "mapped" is the benchmark\'s grey-level mapping '
        '(histogram specification onto tools/synth/sensor_grey_reference.txt).',
        '',
        '| set | windows | passing, as cut | passing, mapped |',
        '|---|---|---|---|',
    ]
    for db, windows in d['fvc_held_sets'].items():
        cut = scores(probabilities(net, windows)) > FINGER_CUT
        grey = scores(probabilities(net, mapped(windows))) > FINGER_CUT
        lines.append(f'| {db} | {len(windows)} | {rate(cut)} | {rate(grey)} |')
    lines += [
        f'| all | {len(s_real)} | {rate(s_real > FINGER_CUT)} | |',
        '',
        f'- synthetic impressions (finger seed {SYNTH_HELD_OUT["seed"]}, never trained on) passing: {rate(s_syn > FINGER_CUT)}',
        f'- non-finger frames (generator seed {SEED + 7}) refused: {rate(s_other <= FINGER_CUT)}',
    ]
    for kind in gen.NON_FINGER_KINDS:
        sel = np.array([k == kind for k in kinds])
        if sel.any():
            lines.append(f'  - {kind}: refused {rate(s_other[sel] <= FINGER_CUT)}')
    lines += ['', 'Held-out real windows (every fourth) under one appearance each (generator seed '
              f'{SEED + 19}), passing:', '', '| appearance | ' + ' | '.join(d['fvc_held_sets']) + ' |',
              '|---|' + '---|' * len(d['fvc_held_sets'])]
    for kind in gen.APPEARANCES:
        cells = []
        for k, (db, windows) in enumerate(d['fvc_held_sets'].items()):
            arng = np.random.default_rng([SEED + 19, k, list(gen.APPEARANCES).index(kind)])
            looks_held = np.stack([gen.APPEARANCES[kind](arng, f) for f in windows[::4]])
            cells.append(rate(scores(probabilities(net, looks_held)) > FINGER_CUT))
        lines.append(f'| {kind} | ' + ' | '.join(cells) + ' |')
    lines += ['', f'Torch against the exact reference on 256 held-out frames: largest score difference {diff}.', '']
    if d.get('left_out'):
        lines += left_out_lines(net, d['left_out'])
    report += lines
    log('\n'.join(lines))
    return block


def committed_block(name):
    """The weights of a committed generated source, as the block export wrote."""
    import re
    path = os.path.join(ROOT, 'matcher', 'liveness', 'generated', export.BLOCKS[name][0])
    with open(path) as f:
        body = f.read().split('{', 1)[1]
    return np.array([float(v) for v in re.findall(r'(-?[0-9.]+(?:e[-+]?[0-9]+)?)f', body)], dtype=np.float32)


def left_out_lines(net, left_out):
    """Model C on the windows of training persons that this run left out of
    its training (a check of the recipe on persons it never saw), per set, as
    cut and mapped, beside the committed weights (the exact reference) on the
    same windows."""
    persons = ', '.join(str(p) for p in left_out['persons'])
    before = committed_block('c')
    lines = [f'Persons {persons} left out of this run\'s training (--leave-out-persons), their windows on the same '
             'grid, passing (committed weights -> this run):', '',
             '| set | windows | as cut | mapped |', '|---|---|---|---|']
    for db, windows in left_out['sets'].items():
        cells = []
        for x in (windows, mapped(windows)):
            old = scores(ref.liveness_forward('c', x.astype(np.float32), before)) > FINGER_CUT
            new = scores(probabilities(net, x)) > FINGER_CUT
            cells.append(f'{rate(old)} -> {rate(new)}')
        lines.append(f'| {db} | {len(windows)} | {cells[0]} | {cells[1]} |')
    return lines + ['']


def train_spoof(rng, d, report):
    log('anti-spoof network: live fingers against simulated artefacts, 80 x 64 frames')
    # The depthwise convolutions train slowly on the CPU: a smaller set.
    base = np.concatenate([d['syn_frames'][::2], d['fvc_frames'][:4000]])
    live = np.concatenate([base, np.stack([gen.vary_finger(rng, f) for f in base[::4]])])
    fake, _ = gen.artefacts(rng, base, len(live))
    x = np.concatenate([live, fake])
    y = np.concatenate([np.zeros(len(live)), np.ones(len(fake))])
    net = models.SpoofNet()
    start = time.time()
    train(net, x, y, epochs=3, lr=2e-3)
    seconds = time.time() - start
    block = net.export()

    held_live = np.concatenate([d['syn_held_frames'], d['fvc_held_frames']])
    held_fake, kinds = gen.artefacts(np.random.default_rng(SEED + 11), held_live, 3000)
    p_live = probabilities(net, held_live)
    p_fake = probabilities(net, held_fake)
    diff = agreement(lambda v, b: ref.spoof_forward(v.astype(np.uint8), b), block, net,
                     np.concatenate([held_live[:128], held_fake[:128]]).astype(np.float32))
    lines = [
        '## Anti-spoof network',
        '',
        f'Training: {len(live)} live frames and {len(fake)} simulated artefacts (halftone print, moulded, glue); '
        f'3 epochs, {seconds:.0f} s. Class 0 is the live finger.',
        '',
        'Held out (these figures say how well the network tells our own simulated artefacts from live frames; '
        'they say nothing about real presentation attacks, of which no samples exist here):',
        '',
        f'- live frames with class 0 more likely: {rate(p_live[:, 0] > 0.5)}',
        f'- simulated artefacts with class 1 more likely: {rate(p_fake[:, 1] > 0.5)}',
    ]
    for kind in gen.ARTEFACT_KINDS:
        sel = np.array([k == kind for k in kinds])
        lines.append(f'  - {kind}: {rate(p_fake[sel, 1] > 0.5)}')
    lines += ['', 'The gate refuses only a negative score, which this network never produces: its score is logged.',
              '', f'Torch against the exact reference on 256 held-out frames: largest score difference {diff}.', '']
    report += lines
    log('\n'.join(lines))
    return block


def skin_data(rng, d, size, held):
    """Finger windows, non-finger frames and artefacts at a skin model's image size."""
    rows, cols = size
    key = 'held' if held else 'train'
    fvc = d[f'fvc_{key}_records']
    syn = d[f'syn_{key}_records']
    wins = subsample(rng, frames.cut_windows(fvc, rows, cols, WINDOW_STEP), 6000 if not held else 3000)
    renders = master_windows(rng, syn, rows, cols, 30 if not held else 20)
    fingers = np.concatenate([wins, renders])
    others, _ = gen.non_fingers(rng, len(fingers), rows, cols, renders)
    fakes, _ = gen.artefacts(rng, fingers, len(fingers) // 2)
    return fingers, others, fakes


def widen_some(rng, images, share):
    """Model A's 32-column images: two white columns on each side."""
    out = []
    for im in images:
        if rng.random() < share:
            im = ref.widen(im[:, 2:34])
        out.append(im)
    return np.stack(out)


SKIN_MODELS = {
    'a': dict(size=PLANE_A, title='Model A (skin model, 36 x 160 images)',
              classes='finger, non-finger, artefact; 30 % of the images as 32-column images widened to 36',
              artefact_label=2, seed=SEED + 13),
    'b': dict(size=IMAGE_B, title='Model B (skin model, 32-column images resized to 32 x 128)',
              classes='skin and not skin', artefact_label=1, seed=SEED + 17),
}


def skin_planes(model, rng, images):
    """The network planes the model's entry makes of its images."""
    if model == 'a':
        return ref.plane_a(widen_some(rng, images, 0.3))
    return ref.resize_bilinear(images).astype(np.float32)


def train_skin_model(model, rng, d, report):
    cfg = SKIN_MODELS[model]
    log(cfg['title'])
    fingers, others, fakes = skin_data(rng, d, cfg['size'], held=False)
    planes = skin_planes(model, rng, np.concatenate([fingers, others, fakes])).astype(np.uint8)
    y = np.concatenate([np.zeros(len(fingers)), np.ones(len(others)), np.full(len(fakes), cfg['artefact_label'])])
    net = models.LivenessNet(model)
    if ref.MODELS[model]['mean']:
        net.mean.copy_(torch.tensor(planes.mean(axis=0)))
    start = time.time()
    train(net, planes, y, epochs=6)
    seconds = time.time() - start
    block = net.export()

    hrng = np.random.default_rng(cfg['seed'])
    held = skin_data(hrng, d, cfg['size'], held=True)
    res = [scores(probabilities(net, skin_planes(model, hrng, s))) for s in held]
    sample = skin_planes(model, hrng, np.concatenate([held[0][:128], held[1][:128]]))
    diff = agreement(lambda v, b: ref.liveness_forward(model, v, b), block, net, sample)
    lines = [
        f'## {cfg["title"]}',
        '',
        f'Training: {len(fingers)} finger windows (FVC2002 fingers 101-106 and synthetic whole-finger renders), '
        f'{len(others)} non-finger frames, {len(fakes)} simulated artefacts; classes {cfg["classes"]}; '
        f'6 epochs, {seconds:.0f} s.',
        '',
        f'Held out (FVC2002 fingers 107-110, synthetic fingers of seed {SYNTH_HELD_OUT["seed"]}), '
        f'score > {FINGER_CUT}: fingers passing {rate(res[0] > FINGER_CUT)}; non-fingers refused '
        f'{rate(res[1] <= FINGER_CUT)}; artefacts refused {rate(res[2] <= FINGER_CUT)}.',
        '',
        f'Torch against the exact reference on 256 held-out images: largest score difference {diff}.', '']
    report += lines
    log('\n'.join(lines))
    return block


# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------


def banner():
    return [f'Generated by tools/train/liveness/train.py (seed {SEED}) from the data listed in',
            'tools/train/liveness/MANIFEST. Do not edit: regenerate with the command given there.']


def write_manifest(hashes, data_hashes):
    """Seeds, tools, the data (FVC files and the synthetic record streams by
    SHA-256: a newer finger generator makes other streams) and the outputs."""
    lines = [
        '# Inputs and outputs of the liveness training (tools/train/liveness/train.py).',
        '# Regenerate the weights, this file and TRAINING_LOG.md with:',
        '#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVREL_TESTS=OFF',
        '#   cmake --build build/rel --target kivrel_liveness_frames',
        '#   /usr/bin/python3 tools/train/liveness/train.py --tool build/rel/bin/kivrel_liveness_frames',
        f'seed {SEED}',
        f'threads {THREADS}',
        f'tools python {sys.version.split()[0]} torch {torch.__version__} numpy {np.__version__}',
        f'synthetic train seed {SYNTH_TRAIN["seed"]} fingers {SYNTH_TRAIN["fingers"]} impressions {SYNTH_TRAIN["impressions"]} '
        f'sha256 {data_hashes["synthetic_train"]}',
        f'synthetic held-out seed {SYNTH_HELD_OUT["seed"]} fingers {SYNTH_HELD_OUT["fingers"]} '
        f'impressions {SYNTH_HELD_OUT["impressions"]} sha256 {data_hashes["synthetic_held_out"]}',
        f'fvc2002 train DB1_B DB2_B DB3_B DB4_B fingers 101-106 impressions 1-8 sha256 {data_hashes["train"]}',
        f'fvc2002 held-out DB1_B DB2_B DB3_B DB4_B fingers 107-110 impressions 1-8 sha256 {data_hashes["held_out"]}',
        '# Held out per set (measured only, never trained on):',
    ]
    for db in FVC_SETS:
        lines.append(f'fvc2002 held-out {db} fingers {" ".join(str(f) for f in FVC_HELD_OUT)} impressions 1-8 '
                     f'sha256 {data_hashes["held_out_" + db]}')
    lines.append('shared train ' + ' '.join(SHARED_SETS) + ' training persons of '
                 'tools/train/decision/data/real_split.txt impressions 1-8 (model C only) '
                 f'sha256 {data_hashes["shared_train"]}')
    lines.append(f'grey reference tools/synth/sensor_grey_reference.txt sha256 {data_hashes["grey_reference"]}')
    for name, digest in hashes.items():
        lines.append(f'generated {digest} matcher/liveness/generated/{name}')
    with open(os.path.join(HERE, 'MANIFEST'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--tool', required=True, help='the kivrel_liveness_frames program')
    parser.add_argument('--data', default=os.environ.get('KIVREL_DATA', os.path.join(ROOT, '..', 'shared', 'data')),
                        help='the data root: uareu_sample/, crossmatch_sample/ and, unless --fvc, fvc2002/')
    parser.add_argument('--fvc', help='folder of the FVC2002 B sets (default: DATA/fvc2002)')
    parser.add_argument('--leave-out-persons', default='',
                        help='a check of the recipe, not the committed weights: leave these training persons of the '
                             'shared sets out of model C\'s training and report model C on their windows; writes '
                             'into --work only')
    parser.add_argument('--work', default=os.path.join(ROOT, 'build', 'liveness-training'))
    parser.add_argument('--out', default=os.path.join(ROOT, 'matcher', 'liveness', 'generated'))
    parser.add_argument('--models', default='c,spoof,a,b',
                        help='models to train; the others come from an earlier run in --work')
    args = parser.parse_args()
    check_tool(args.tool)
    args.models = args.models.split(',')
    args.fvc = args.fvc or os.path.join(args.data, 'fvc2002')
    if not os.path.isdir(args.fvc):
        sys.exit(f'train.py: no FVC2002 data at {args.fvc}')
    leave_out = [int(p) for p in args.leave_out_persons.split(',') if p]
    if leave_out:
        # A check run of model C alone: the committed weights, MANIFEST and
        # log stay as they are.
        args.work = os.path.join(args.work, 'leave-out-' + '-'.join(map(str, leave_out)))
        args.models = ['c']
    shared = shared_training_fingers(leave_out=leave_out)
    for db in SHARED_SETS:
        if not os.path.isdir(os.path.join(args.data, db)):
            sys.exit(f'train.py: no {db} data at {args.data}')
        check_hashes(args.data, db, shared[db])

    load_torch()
    torch.manual_seed(SEED)
    torch.set_num_threads(THREADS)
    torch.use_deterministic_algorithms(True)
    rng = np.random.default_rng(SEED)
    begin = time.time()

    src = load_sources(args.tool, args.fvc, args.work, args.data, shared)
    data_hashes = {'train': files_hash(fvc_files(args.fvc, FVC_TRAIN)),
                   'held_out': files_hash(fvc_files(args.fvc, FVC_HELD_OUT)),
                   'synthetic_train': files_hash([os.path.join(args.work, 'synthetic_train.bin')]),
                   'synthetic_held_out': files_hash([os.path.join(args.work, 'synthetic_held_out.bin')]),
                   'grey_reference': files_hash([os.path.join(ROOT, 'tools', 'synth', 'sensor_grey_reference.txt')])}
    for db in FVC_SETS:
        data_hashes['held_out_' + db] = files_hash(fvc_files(args.fvc, FVC_HELD_OUT, [db]))
    data_hashes['shared_train'] = files_hash(shared_files(args.data, shared))
    fvc_windows = frames.cut_windows(src['fvc_train'], *FRAME, WINDOW_STEP)
    d = {
        'syn_train_records': src['synthetic_train'],
        'syn_held_records': src['synthetic_held_out'],
        'fvc_train_records': src['fvc_train'],
        'fvc_held_records': src['fvc_held_out'],
        'syn_frames': frames.impressions(src['synthetic_train']),
        'syn_held_frames': frames.impressions(src['synthetic_held_out']),
        'fvc_frames_c': np.concatenate([subsample(rng, frames.cut_windows(src[f'fvc_{db}_train'], *FRAME, WINDOW_STEP), 4000)
                                        for db in FVC_SETS]),
        'fvc_frames': subsample(rng, fvc_windows, 8000),
        'fvc_held_frames': frames.cut_windows(src['fvc_held_out'], *FRAME, WINDOW_STEP),
        'fvc_held_sets': {db: frames.cut_windows(src[f'fvc_{db}_held_out'], *FRAME, WINDOW_STEP) for db in FVC_SETS},
    }
    # The shared sets' windows draw from a generator of their own, so that
    # every other model's data stays what it was.
    shared_rng = np.random.default_rng([SEED, 31])
    d['shared_fingers'] = shared
    d['shared_frames_c'] = np.concatenate([
        subsample(shared_rng, frames.cut_windows(src[f'shared_{db}_train'], *FRAME, WINDOW_STEP), SHARED_PER_SET)
        for db in SHARED_SETS])
    if leave_out:
        left = {db: [f for f in fingers if f // 100 in leave_out]
                for db, fingers in shared_training_fingers().items()}
        left_src = load_sources_shared(args.tool, args.data, args.work, left, 'left_out')
        d['left_out'] = {'persons': leave_out,
                         'sets': {db: frames.cut_windows(left_src[db], *FRAME, WINDOW_STEP) for db in SHARED_SETS}}
    log(f'data: {len(d["syn_frames"])} synthetic impressions, {len(d["fvc_frames"])} FVC windows for training; '
        f'{len(d["syn_held_frames"])} and {len(d["fvc_held_frames"])} held out ({time.time() - begin:.0f} s)')

    # Each model has its own seeds, so that retraining one (--models) gives
    # what a whole run gives.
    trainers = {
        'c': lambda rng, rep: train_model_c(rng, d, rep),
        'spoof': lambda rng, rep: train_spoof(rng, d, rep),
        'a': lambda rng, rep: train_skin_model('a', rng, d, rep),
        'b': lambda rng, rep: train_skin_model('b', rng, d, rep),
    }
    report = []
    blocks = {}
    for k, name in enumerate(trainers):
        cache = os.path.join(args.work, f'model_{name}')
        if leave_out and name not in args.models:
            continue
        if name in args.models:
            torch.manual_seed(SEED + 1 + k)
            section = []
            blocks[name] = trainers[name](np.random.default_rng(SEED + 1 + k), section)
            np.save(cache + '.npy', blocks[name])
            with open(cache + '.md', 'w') as f:
                f.write('\n'.join(section))
        else:
            if not os.path.exists(cache + '.npy'):
                sys.exit(f'train.py: no earlier result for model {name} in {args.work}; train it too')
            blocks[name] = np.load(cache + '.npy')
            with open(cache + '.md') as f:
                section = f.read().split('\n')
        report += section

    if leave_out:
        with open(os.path.join(args.work, 'TRAINING_LOG.md'), 'w') as f:
            f.write('\n'.join(report))
        log(f'check run: {args.work}/TRAINING_LOG.md; the committed weights are unchanged')
        return
    hashes = export.write_all(args.out, blocks, banner())
    write_manifest(hashes, data_hashes)
    total = time.time() - begin
    head = ['# Liveness training log', '',
            f'Written by tools/train/liveness/train.py (seed {SEED}, {THREADS} threads, torch {torch.__version__}); '
            f'inputs in MANIFEST. Whole run: {total:.0f} s on the CPU.', '',
            'Every figure below is measured on frames the training never saw: FVC2002 fingers 107-110, synthetic '
            f'fingers of seed {SYNTH_HELD_OUT["seed"]} and generator seeds of their own. Torch computes the '
            'figures; the matcher runs the same weights with its own square root and exp, and the score '
            'differences to the exact reference (which the C++ test matches bit for bit) are given per model.', '']
    with open(os.path.join(HERE, 'TRAINING_LOG.md'), 'w') as f:
        f.write('\n'.join(head + report))
    log(f'done in {total:.0f} s')


if __name__ == '__main__':
    main()
