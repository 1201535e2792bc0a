#!/usr/bin/python3
"""Lyric coverage against difflib on the same texts.

Writes reference/platform lyric texts of 2,000, 10,000 and 50,000 significant
characters over a 40-ideograph alphabet, runs the C++ benchmark on them and
times difflib.SequenceMatcher(autojunk=False).find_longest_match on their
significant texts; prints both, the ratio, and checks that both find the same
longest common run.

Usage: /usr/bin/python3 bench/lyrics_compare.py [path/to/lyrics_bench]
"""
import difflib
import json
import os
import random
import subprocess
import sys
import tempfile
import time

SIZES = (2000, 10000, 50000)
ALPHABET = [chr(0x4E00 + k * 7) for k in range(40)]


def make_texts(n):
    rng = random.Random(n)
    lines = []
    total = 0
    while total < n:
        length = min(rng.randint(8, 16), n - total)
        lines.append(''.join(rng.choice(ALPHABET) for _ in range(length)))
        total += length
    reference = ''.join(line + '\n' for line in lines)
    platform = []
    for i, line in enumerate(lines):
        if rng.random() >= 0.7:
            line = ''.join(rng.choice(ALPHABET) for _ in range(rng.randint(8, 16)))
        platform.append('[00:%02d.00]%s\n' % (i % 60, line))
    return reference, ''.join(platform)


def significant(text):
    # The texts hold only ideographs, line breaks and timing tags.
    out = []
    for line in text.split('\n'):
        if line.startswith('['):
            line = line[line.index(']') + 1:]
        out.append(line)
    return ''.join(out)


def time_difflib(a, b, repeats):
    """Best wall and CPU time in ms over the repeats, and the match length."""
    best_wall = best_cpu = None
    match = None
    for _ in range(repeats):
        wall0, cpu0 = time.perf_counter(), time.process_time()
        match = difflib.SequenceMatcher(None, a, b, autojunk=False).find_longest_match(0, len(a), 0, len(b))
        wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
        best_wall = wall if best_wall is None else min(best_wall, wall)
        best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
    return best_wall * 1000.0, best_cpu * 1000.0, match.size


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_bin = os.path.join(here, '..', 'build', 'bench', 'bench', 'lyrics_bench')
    binary = sys.argv[1] if len(sys.argv) > 1 else default_bin
    with tempfile.TemporaryDirectory(prefix='quorvane-lyrics-bench-') as d:
        texts = {}
        for n in SIZES:
            reference, platform = make_texts(n)
            texts[n] = (reference, platform)
            with open(os.path.join(d, 'reference_%d.txt' % n), 'w', encoding='utf-8') as f:
                f.write(reference)
            with open(os.path.join(d, 'platform_%d.txt' % n), 'w', encoding='utf-8') as f:
                f.write(platform)
        env = dict(os.environ, QUORVANE_LYRICS_BENCH_DIR=d)
        out = subprocess.run([binary, '--benchmark_format=json', '--benchmark_repetitions=5',
                              '--benchmark_report_aggregates_only=true'],
                             env=env, check=True, capture_output=True, text=True).stdout
        results = {}
        for b in json.loads(out)['benchmarks']:
            if b.get('aggregate_name') != 'median':
                continue
            name, n = b['run_name'].split('/')
            results[(name, int(n))] = b

        # The machine may be shared: CPU time is the steadier figure, and the
        # ratio is taken on it.
        print('%-7s %13s %13s %12s %14s %14s %8s %5s' % ('chars', 'ours wall ms', 'ours cpu ms', 'lcs cpu ms',
                                                        'difflib wall ms', 'difflib cpu ms', 'ratio', 'same'))
        rows = []
        for n in SIZES:
            reference, platform = texts[n]
            a, b = significant(reference), significant(platform)
            assert len(a) == n, (len(a), n)
            diff_wall, diff_cpu, diff_size = time_difflib(a, b, 3 if n <= 10000 else 1)
            cov = results[('lyric_coverage', n)]
            lcs = results[('longest_common_substring', n)]
            same = int(cov['matched_chars']) == diff_size == int(lcs['matched_chars'])
            rows.append((n, cov['cpu_time'], diff_cpu))
            print('%-7d %13.3f %13.3f %12.3f %14.1f %14.1f %7.0fx %5s' %
                  (n, cov['real_time'], cov['cpu_time'], lcs['cpu_time'], diff_wall, diff_cpu,
                   diff_cpu / cov['cpu_time'], 'yes' if same else 'NO'))
        print()
        base_n, base_ms = rows[0][0], rows[0][1]
        for n, ours_ms, diff_ms in rows:
            print('%6d chars: ours %.2f us/char (x%.1f time for x%.0f size), difflib %.1f us/char' %
                  (n, ours_ms * 1000.0 / n, ours_ms / base_ms, n / base_n, diff_ms * 1000.0 / n))


if __name__ == '__main__':
    main()
