#!/usr/bin/python3
"""Replays a small recipe through make_values.py end to end (a build of its
own, every record collected, every stage trained, the walk, the files
written) outside the checkout, twice, and checks that it writes what it
says, the same bytes both times, and leaves the checkout alone; and that a
broken recipe is refused before anything is built or written.

    /usr/bin/python3 tests/decision/training/check_recipe.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy or torch is
missing (CTest decision_recipe).
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from training_path import TRAINING as TOOLS  # noqa: E402
from check_support import check, finish, need_numpy, need_torch  # noqa: E402

REPO = os.path.normpath(os.path.join(TOOLS, '..', '..', '..'))

need_numpy()
need_torch()
import make_values  # noqa: E402
from train import sha256_file as sha256  # noqa: E402

SMALL = os.path.join(HERE, 'small_recipe.json')
WRITTEN = ['matcher/decision/generated/decision_model_params.cpp', 'matcher/decision/generated/far_tables.cpp',
           'matcher/rules/generated/reject_boxes_a.cpp', 'matcher/rules/generated/reject_boxes_b.cpp',
           'tools/train/decision/trained_values.json']
# The generated files and what a run writes beside them.
OUTPUTS = WRITTEN + ['tools/train/decision/MANIFEST', 'tools/train/decision/TRAINING_LOG.md']


def checkout_hashes():
    return {rel: sha256(os.path.join(REPO, rel)) for rel in OUTPUTS}


def run(folder, build, recipe=SMALL):
    """make_values.py on recipe, writing under folder through build."""
    cmd = ['/usr/bin/python3', os.path.join(TOOLS, 'make_values.py'), '--recipe', recipe,
           '--root', os.path.join(folder, 'root'), '--work', os.path.join(folder, 'work'), '--build', build]
    return subprocess.run(cmd, capture_output=True, text=True, cwd=REPO)


def manifest_of(root):
    with open(os.path.join(root, 'tools', 'train', 'decision', 'MANIFEST')) as f:
        return f.read().splitlines()


def replay(folder, build):
    """One run of the small recipe into folder; its output root's files by hash."""
    result = run(folder, build)
    if result.returncode != 0:
        print(result.stdout[-3000:], result.stderr[-3000:], file=sys.stderr)
    root = os.path.join(folder, 'root')
    written = {rel: sha256(os.path.join(root, rel)) for rel in OUTPUTS if os.path.exists(os.path.join(root, rel))}
    return result.returncode, written


def end_to_end(folder):
    before = checkout_hashes()
    build = os.path.join(folder, 'build')
    code, first = replay(os.path.join(folder, 'first'), build)
    check('the small recipe runs end to end', code == 0 and len(first) == len(OUTPUTS))
    if code != 0:
        return
    lines = manifest_of(os.path.join(folder, 'first', 'root'))
    check('MANIFEST names the command that replays the recipe',
          lines[2] == '#   /usr/bin/python3 tools/train/decision/make_values.py --recipe '
                      'tests/decision/training/small_recipe.json')
    check('and the recipe by its hash', f'recipe tests/decision/training/small_recipe.json sha256 {sha256(SMALL)}'
          in lines)
    generated = {line.split()[2]: line.split()[1] for line in lines if line.startswith('generated ')}
    check('MANIFEST gives the hash of every file the run wrote', generated == {rel: first[rel] for rel in WRITTEN})
    budget_lines = [line for line in lines if line.startswith('budget ')]
    check('the calibration attempts are listed by the command that collected them, with their hashes',
          len(budget_lines) == 8 and all(' kivrel_system_records synthetic ' in f' {line[7:]}' and
                                         line.split()[-2] == 'sha256' for line in budget_lines))
    values = json.load(open(os.path.join(folder, 'first', 'root', 'tools', 'train', 'decision',
                                         'trained_values.json')))
    check('the values written are a full values file', {'logit_ic1', 'path200', 'list_b', 'far'} <= set(values))
    log = open(os.path.join(folder, 'first', 'root', 'tools', 'train', 'decision', 'TRAINING_LOG.md')).read()
    check('the log says which values the calibration attempts were collected with',
          'collected with the values of tools/train/decision/data/previous_values.json built in' in log)
    check('the checkout is left as it was', checkout_hashes() == before)

    # The second run goes to folders of its own through the same build,
    # which has to follow it to its root: its MANIFEST and log differ from
    # the first's only in the folder names.
    code, second = replay(os.path.join(folder, 'second'), build)
    check('a second run of the same recipe, through the same build, writes the same generated files, byte for byte',
          code == 0 and all(second.get(rel) == first[rel] for rel in WRITTEN))
    for name in ('MANIFEST', 'TRAINING_LOG.md'):
        texts = [open(os.path.join(folder, run_, 'root', 'tools', 'train', 'decision', name)).read()
                 for run_ in ('first', 'second')]
        check(f'and the same {name} but for the folder names',
              texts[0] == texts[1].replace(os.path.join(folder, 'second'), os.path.join(folder, 'first'))
              .replace('/second/', '/first/'))


def refused(folder):
    """Recipes that must be refused with a clear message, before anything is built."""
    with open(SMALL) as f:
        good = json.load(f)
    cases = [
        ('an unknown key', dict(good, seeds=[1]), 'unknown keys seeds'),
        ('a missing key', {k: v for k, v in good.items() if k != 'fa_budget'}, 'missing keys fa_budget'),
        ('a budget of 1 or more', dict(good, fa_budget=1.5), 'not below 1'),
        ('a calibration values file that is not there',
         dict(good, calibration_values='tools/train/decision/data/none.json'), 'no file'),
        ('a real set the calibration does not know', dict(good, calibration_real=['DB9_Z']), 'DB9_Z'),
        ('a synthetic run without its seed', dict(good, pair_synthetic=[{'fingers': 4, 'pairs': 2, 'impostors': 1}]),
         'gives seed'),
    ]
    for name, recipe, said in cases:
        path = os.path.join(folder, 'recipe.json')
        with open(path, 'w') as f:
            json.dump(recipe, f)
        result = run(folder, os.path.join(folder, 'build'), path)
        check(f'a recipe with {name} is refused, saying so, before anything is made',
              result.returncode == 2 and said in result.stderr and not os.path.exists(os.path.join(folder, 'build'))
              and not os.path.exists(os.path.join(folder, 'root')))
    with open(os.path.join(folder, 'broken.json'), 'w') as f:
        f.write('{"fa_budget": ')
    try:
        make_values.read_recipe(os.path.join(folder, 'broken.json'))
        check('a recipe that is not JSON is refused', False)
    except make_values.RecipeError as e:
        check('a recipe that is not JSON is refused, naming the file', 'broken.json' in str(e))


def main():
    with tempfile.TemporaryDirectory() as folder:
        refused(folder)
    with tempfile.TemporaryDirectory() as folder:
        end_to_end(folder)
    return finish()


if __name__ == '__main__':
    sys.exit(main())
