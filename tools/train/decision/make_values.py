#!/usr/bin/python3
"""Makes the match decision's trained values from a recipe.

    /usr/bin/python3 tools/train/decision/make_values.py [--recipe tools/train/decision/recipe.json]

The recipe (recipe.json, committed beside this file) says everything the
values depend on besides the code: the false-accept budget, the impostor
weights the budget's walk starts from, the path-200 networks' impostor
weight, the synthetic seeds and real sets that give the stage records and
the calibration attempts, and the values file the calibration attempts are
collected with (built into a build of their own, so that the attempts do not
depend on what is committed). From a checkout this command

  1. configures and builds build/rel (Release, no tests) and, for the
     calibration attempts, build/train-decision/calibration-build with the
     recipe's calibration values;
  2. collects the calibration attempts under build/train-decision/calibration
     while staged.py trains stages 1 to 3 (every record under
     build/train-decision/);
  3. walks the impostor weights to the budget on those attempts, grows the
     lists and tables, and writes the generated sources, trained_values.json,
     MANIFEST (the recipe and the hashes of every record it read, all under
     the repository or build/) and TRAINING_LOG.md.

The run is deterministic: from the same checkout it writes the same files,
byte for byte. It needs ../shared/data when the recipe reads the real sets.

--root, --build and --work put the output and the builds elsewhere (the
recipe test runs a small recipe that way without touching the checkout).
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import time

import budget
import export
import staged

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = staged.REPO
RECIPE = os.path.join(HERE, 'recipe.json')
# Every key of a recipe, with what it must hold.
KEYS = {
    'about': str,
    'fa_budget': float,
    'budget_start': dict,
    'path200_impostor_weight': float,
    'system_everyday': bool,
    'ic2_values': str,
    'real_sets': bool,
    'pair_synthetic': list,
    'system_synthetic': list,
    'heldout_report': bool,
    'calibration_values': str,
    'calibration_synthetic': list,
    'calibration_real': list,
}


class RecipeError(Exception):
    pass


def read_recipe(path):
    """The recipe at path, every key checked; RecipeError says what is wrong."""
    try:
        with open(path) as f:
            recipe = json.load(f)
    except (OSError, ValueError) as e:
        raise RecipeError(f'{path}: {e}')
    if not isinstance(recipe, dict):
        raise RecipeError(f'{path}: not a JSON object')
    unknown = sorted(set(recipe) - set(KEYS))
    missing = sorted(set(KEYS) - set(recipe))
    if unknown or missing:
        raise RecipeError(f'{path}: ' + '; '.join(
            part for part in (unknown and 'unknown keys ' + ', '.join(unknown),
                              missing and 'missing keys ' + ', '.join(missing)) if part))
    for key, kind in KEYS.items():
        value = recipe[key]
        if kind is float and isinstance(value, int) and not isinstance(value, bool):
            recipe[key] = value = float(value)
        if not isinstance(value, kind):
            raise RecipeError(f'{path}: {key} is not a {kind.__name__}')
    try:
        recipe['budget_start'] = staged.impostor_weights(
            ','.join(f'{k}={v!r}' for k, v in recipe['budget_start'].items()))
        staged.fa_budget(repr(recipe['fa_budget']))
        staged.fit_weight(repr(recipe['path200_impostor_weight']))
    except argparse.ArgumentTypeError as e:
        raise RecipeError(f'{path}: {e}')
    for key, fields in (('pair_synthetic', ('seed', 'fingers', 'pairs', 'impostors')),
                        ('system_synthetic', ('seed', 'fingers', 'probes', 'impostors')),
                        ('calibration_synthetic', ('seed', 'fingers', 'probes'))):
        for run in recipe[key]:
            if (not isinstance(run, dict) or sorted(run) != sorted(fields)
                    or not all(isinstance(run[f], int) and run[f] >= (0 if f == 'impostors' else 1) for f in fields)):
                raise RecipeError(f'{path}: every run of {key} gives {", ".join(fields)} as whole numbers')
    real_names = [name for name, *_ in budget.CALIBRATION_REAL]
    for name in recipe['calibration_real']:
        if name not in real_names:
            raise RecipeError(f'{path}: calibration_real: {name!r} is not one of {", ".join(real_names)}')
    if recipe['calibration_real'] and not recipe['real_sets']:
        raise RecipeError(f'{path}: calibration_real needs real_sets')
    for key in ('ic2_values', 'calibration_values'):
        if os.path.isabs(recipe[key]) or not os.path.isfile(os.path.join(REPO, recipe[key])):
            raise RecipeError(f'{path}: {key}: no file {recipe[key]} in the repository')
    return recipe


def staged_options(recipe, build, work):
    """staged.py's options for the recipe."""
    start = recipe['budget_start']
    argv = ['--build', build, '--work', work, '--fa-budget', repr(recipe['fa_budget']),
            '--budget-start', ','.join(f'{k}={start[k]!r}' for k in budget.KNOBS),
            '--path200-impostor-weight', repr(recipe['path200_impostor_weight']),
            '--no-ic2', '--ic2-values', os.path.join(REPO, recipe['ic2_values'])]
    return argv + (['--system-everyday'] if recipe['system_everyday'] else [])


def configure(build, values_root=None):
    """A Release build of the tools at build, compiling the generated
    decision values under values_root when given, else the repository's.
    Configured on every run: a build made for another root would compile
    that root's values and every stage would collect with them."""
    cmd = ['cmake', '-S', REPO, '-B', build, '-DKIVREL_DECISION_VALUES_ROOT=' + (values_root or '')]
    if not os.path.exists(os.path.join(build, 'CMakeCache.txt')):
        cmd += ['-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', '-DKIVREL_TESTS=OFF']
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def export_values(path, root):
    """Writes the generated sources of the values file at path under root."""
    with open(path) as f:
        params = json.load(f)
    head = [f'Generated by tools/train/decision/make_values.py from {os.path.relpath(path, REPO)}',
            '(the values the calibration attempts are collected with).']
    export.write_all(root, params, head)


class Calibration:
    """The recipe's calibration attempts, collected in the background with
    the recipe's calibration values built in; wait() returns the (command,
    record file) of every run once all are collected."""

    def __init__(self, recipe, work):
        self.folder = os.path.join(work, 'calibration')
        self.how = ('collected with the values of ' + recipe['calibration_values']
                    + ' built in (make_values.py; stricter than the values trained here, so that every attempt '
                      'those accept is complete)')
        root = os.path.join(work, 'calibration-values')
        build = os.path.join(work, 'calibration-build')
        export_values(os.path.join(REPO, recipe['calibration_values']), root)
        configure(build, root)
        subprocess.run(['cmake', '--build', build, '-j', str(staged.JOBS), '--target', staged.SYSTEM_TOOL],
                       check=True, stdout=subprocess.DEVNULL)
        tool = os.path.join(build, 'bin', staged.SYSTEM_TOOL)
        os.makedirs(self.folder, exist_ok=True)
        images = ((lambda name: staged.part_images(work, name, 'training')) if recipe['calibration_real']
                  else None)
        choice = dict(synthetic=recipe['calibration_synthetic'], real=recipe['calibration_real'])
        self.jobs = (budget.calibration_commands(tool, self.folder, images, staged.SPLIT, **choice)
                     + budget.own_touch_commands(tool, self.folder, images, staged.SPLIT, **choice))
        made = {os.path.basename(f) for _, f in self.jobs}
        made |= {os.path.basename(budget.attempts_file(f)) for _, f in self.jobs}
        stale = sorted(n for n in os.listdir(self.folder) if n not in made)
        if stale:
            # The walk reads every record file of the folder.
            raise RecipeError(f'{self.folder} holds files this recipe does not make ({", ".join(stale[:4])}'
                              + (', ...' if len(stale) > 4 else '') + '): remove them or give another --work')
        self.pool = concurrent.futures.ThreadPoolExecutor(1)
        self.future = self.pool.submit(staged.collect, None, [c for c, _ in self.jobs])

    def wait(self):
        self.future.result()
        self.pool.shutdown()
        return self.jobs


def seed_root(root):
    """An output root outside the repository starts with the committed
    generated sources, so that its build can be configured before the run
    writes its own."""
    for rel in export.FILES.values():
        target = os.path.join(root, rel)
        if not os.path.exists(target):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.join(REPO, rel), target)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--recipe', default=RECIPE)
    ap.add_argument('--root', default=REPO, help='where the generated sources, trained_values.json, MANIFEST and '
                                                 'TRAINING_LOG.md are written (the repository by default)')
    ap.add_argument('--build', default=os.path.join(REPO, 'build', 'rel'))
    ap.add_argument('--work', default=os.path.join(REPO, 'build', 'train-decision'))
    args = ap.parse_args(argv)
    try:
        recipe = read_recipe(args.recipe)
    except RecipeError as e:
        print(f'make_values.py: {e}', file=sys.stderr)
        return 2
    root, build, work = (os.path.abspath(p) for p in (args.root, args.build, args.work))
    if recipe['real_sets'] and not os.path.isdir(staged.DATA):
        print(f'make_values.py: the recipe reads the real sets and there is no data folder {staged.DATA}',
              file=sys.stderr)
        return 2
    started = time.time()
    os.makedirs(work, exist_ok=True)
    if root != REPO:
        seed_root(root)
    configure(build, root if root != REPO else None)
    staged.configure(recipe['pair_synthetic'], recipe['system_synthetic'], recipe['real_sets'],
                     recipe['heldout_report'], root)
    try:
        calibration = Calibration(recipe, work)
    except RecipeError as e:
        print(f'make_values.py: {e}', file=sys.stderr)
        return 2
    command = '/usr/bin/python3 tools/train/decision/make_values.py'
    if os.path.abspath(args.recipe) != RECIPE:
        command += ' --recipe ' + os.path.relpath(os.path.abspath(args.recipe), REPO)
    staged.main(staged_options(recipe, build, work), recipe=(args.recipe, command), calibration=calibration)
    print(f'make_values.py: {time.time() - started:.0f} s')
    return 0


if __name__ == '__main__':
    sys.exit(main())
