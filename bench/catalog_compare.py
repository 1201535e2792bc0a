#!/usr/bin/python3
"""Loading the catalogs: our reader and loader beside openpyxl (read-only) and
beside the bare cost of inflating the same sheets with unzip.

    /usr/bin/python3 bench/catalog_compare.py [--build build/release] [--catalogs DIR]

Generates the catalogs with tools/generate_catalogs when DIR lacks them, runs
bench/catalog_bench (Google Benchmark, JSON output) and prints the figures and
ratios. Run it with Debian's /usr/bin/python3, which has python3-openpyxl.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MERGED = [("authorized_catalog.xlsx", "歌单", "xl/worksheets/sheet1.xml"),
          ("authorized_catalog_20260807.xlsx", "Sheet1", "xl/worksheets/sheet1.xml")]
QISHUI = ("qishui_version_catalog.xlsx", None, "xl/worksheets/sheet1.xml")


def cpu_seconds():
    # This process and its finished children (unzip, wc), user + system.
    me = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


def best_of(runs, fn):
    """Best processor time in ms over several runs (the machine is shared, so
    processor time is steadier than wall time)."""
    times = []
    for _ in range(runs):
        start = cpu_seconds()
        fn()
        times.append(cpu_seconds() - start)
    return min(times) * 1000.0


def inflate(folder, files):
    def run():
        for name, _, sheet in files:
            # The sheet and the shared strings it points into, as our reader inflates them.
            cmd = "unzip -p '%s' xl/sharedStrings.xml %s | wc -c" % (os.path.join(folder, name), sheet)
            subprocess.run(["sh", "-c", cmd], check=True, stdout=subprocess.DEVNULL)
    return run


def openpyxl_reader(folder, files):
    import openpyxl

    def run():
        for name, sheet, _ in files:
            wb = openpyxl.load_workbook(os.path.join(folder, name), read_only=True, data_only=True)
            ws = wb[sheet] if sheet else wb.active
            ws.reset_dimensions()  # the Qishui sheet declares "A1" only
            count = 0
            for _row in ws.iter_rows(values_only=True):
                count += 1
            wb.close()
    return run


def bench(binary, pattern, env, repetitions=3):
    cmd = [binary, "--benchmark_format=json", "--benchmark_filter=" + pattern]
    if repetitions > 1:
        cmd += ["--benchmark_repetitions=%d" % repetitions, "--benchmark_report_aggregates_only=true"]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    found = {}
    for b in json.loads(out)["benchmarks"]:
        # The median of the repetitions, under the plain name.
        if repetitions == 1 or b.get("aggregate_name") == "median":
            found[b["run_name"]] = b
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--catalogs", default=None)
    args = ap.parse_args()
    folder = args.catalogs or os.path.join(args.build, "catalogs")
    if not os.path.exists(os.path.join(folder, QISHUI[0])):
        subprocess.run([os.path.join(args.build, "tools", "generate_catalogs"), folder], check=True)
    env = dict(os.environ, QUORVANE_CATALOG_DIR=folder)
    binary = os.path.join(args.build, "bench", "catalog_bench")

    ours = bench(binary, "BM_Read|BM_LoadMerged|BM_LoadQishui|BM_Classify", env)
    memory = bench(binary, "BM_LoadBothAndMeasureMemory", env, repetitions=1)  # a fresh process
    inflate_merged = best_of(5, inflate(folder, MERGED))
    inflate_qishui = best_of(5, inflate(folder, [QISHUI]))
    py_merged = best_of(3, openpyxl_reader(folder, MERGED))
    py_qishui = best_of(3, openpyxl_reader(folder, [QISHUI]))

    def ms(name):
        return ours[name]["cpu_time"]

    rows = [
        ("merged catalog (2 files)", ms("BM_ReadMergedCatalogSheets"), ms("BM_LoadMergedCatalog"), py_merged,
         inflate_merged),
        ("Qishui version catalog", ms("BM_ReadQishuiSheet"), ms("BM_LoadQishuiCatalogIndex"), py_qishui,
         inflate_qishui),
    ]
    print("%-26s %10s %10s %10s %10s %12s %12s %12s" % ("workbook", "read ms", "load ms", "openpyxl", "unzip|wc",
                                                          "openpyxl/load", "load/unzip", "read/unzip"))
    for label, read, load, py, inf in rows:
        print("%-26s %10.1f %10.1f %10.1f %10.1f %11.1fx %11.2fx %11.2fx" % (label, read, load, py, inf, py / load,
                                                                              load / inf, read / inf))
    m = memory["BM_LoadBothAndMeasureMemory/iterations:3"]
    print("resident memory: %.1f MB before loading, %.1f MB with both catalogs loaded" %
          (m["rss_before_kB"] / 1024.0, m["rss_loaded_kB"] / 1024.0))
    for name in ("BM_ClassifyPiracy", "BM_ClassifyPiracyQishuiSource"):
        b = ours[name]
        print("%s: %.2f us processor time per call (%.2f us wall)" %
              (name, b["cpu_time"] / 1000.0, b["real_time"] / 1000.0))
    print("times are processor times (ms), best of 5 (unzip), 3 (openpyxl), median of 3 (ours)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
