"""The liveness networks in torch, layer for layer as matcher/liveness runs
them, for training; and their export to the flat parameter blocks in the
order reference.py and the C++ code read them.

Differences from the matcher's arithmetic, all below 1e-6 relative: torch's
exact square root in batch normalisation and exact exp in the softmax (the
matcher uses its fast approximations), and torch's own order of the sums.
"""
import numpy as np
import torch
from torch import nn
import torch.nn.functional as Fn

import reference as ref


class LivenessNet(nn.Module):
    """Five stages of 3x3 convolution, [batch normalisation], ReLU and (stages
    1 to 4) 2x2 max pooling; a dense layer over the stage-5 planes."""

    def __init__(self, model):
        super().__init__()
        m = ref.MODELS[model]
        self.model = model
        chans = ref.STAGE_INPUTS + [m['k']]
        self.convs = nn.ModuleList(nn.Conv2d(chans[s], chans[s + 1], 3, padding=1) for s in range(5))
        self.norms = nn.ModuleList(nn.BatchNorm2d(chans[s + 1], eps=1e-5) for s in range(5)) if m['bn'] else None
        self.dense = nn.Linear(m['dense'], m['classes'])
        self.register_buffer('mean', torch.zeros(m['rows'], m['cols']) if m['mean'] else torch.zeros(1))

    def prepare(self, planes):
        """planes: (n, rows, cols) float grey levels."""
        if ref.MODELS[self.model]['mean']:
            return (planes - self.mean)[:, None]
        return (planes / 255.0)[:, None]

    def forward(self, planes):
        x = self.prepare(planes)
        for s in range(5):
            x = self.convs[s](x)
            if self.norms is not None:
                x = self.norms[s](x)
            x = Fn.relu(x)
            if s < 4:
                x = Fn.max_pool2d(x, 2)
        return self.dense(torch.flatten(x, 1))

    def export(self):
        parts = []
        if ref.MODELS[self.model]['mean']:
            parts.append(self.mean)
        if self.norms is not None:
            for bn in self.norms:
                parts += [bn.bias, bn.weight, bn.running_mean, bn.running_var]
        for conv in self.convs:
            parts += [conv.weight, conv.bias]
        parts += [self.dense.weight, self.dense.bias]
        block = np.concatenate([p.detach().cpu().numpy().astype(np.float32).ravel() for p in parts])
        assert block.size == ref.MODELS[self.model]['params'], block.size
        return block


class SpoofBlock(nn.Module):
    def __init__(self, stride, ci, co):
        super().__init__()
        ce, cr = 4 * ci, co // 4
        self.stride = stride
        self.expand = nn.Conv2d(ci, ce, 1)
        self.dw = nn.Conv2d(ce, ce, 3, stride=stride, padding=1, groups=ce)
        self.project = nn.Conv2d(ce, co, 1)
        self.se_reduce = nn.Conv2d(co, cr, 1)
        self.se_expand = nn.Conv2d(cr, co, 1)

    def forward(self, x):
        y = Fn.hardswish(self.expand(x))
        y = Fn.hardswish(self.dw(y))
        p = self.project(y)
        gate = Fn.hardsigmoid(self.se_expand(Fn.relu(self.se_reduce(Fn.adaptive_avg_pool2d(p, 1)))))
        p = p * gate
        return x + p if self.stride == 1 else p


class SpoofNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(1, 16, 3, stride=2, padding=3)
        self.blocks = nn.ModuleList(SpoofBlock(*b) for b in ref.SPOOF_BLOCKS)
        self.head = nn.Linear(48, 2)
        # Without normalisation layers torch's default initialisation lets the
        # image-to-image variation fade away through the blocks: He
        # initialisation and squeeze-excitation gates that start open keep it.
        for m in self.modules():
            if isinstance(m, nn.Conv2d):
                nn.init.kaiming_normal_(m.weight, nonlinearity='relu')
                nn.init.zeros_(m.bias)
        for b in self.blocks:
            nn.init.constant_(b.se_expand.bias, 3.0)

    def forward(self, images):
        """images: (n, rows, cols) float grey levels."""
        x = (images / 255.0)[:, None]
        x = Fn.max_pool2d(Fn.relu(self.stem(x)), 2)
        for b in self.blocks:
            x = b(x)
        return self.head(torch.flatten(Fn.adaptive_avg_pool2d(x, 1), 1))

    def export(self):
        parts = [self.stem.weight, self.stem.bias]
        for b in self.blocks:
            for layer in (b.expand, b.dw, b.project, b.se_reduce, b.se_expand):
                parts += [layer.weight, layer.bias]
        parts += [self.head.weight, self.head.bias]
        block = np.concatenate([p.detach().cpu().numpy().astype(np.float32).ravel() for p in parts])
        assert block.size == ref.SPOOF_PARAMS, block.size
        return block
