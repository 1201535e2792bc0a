#!/usr/bin/python3
"""openpyxl in write-only mode writing the same export rows, for comparison.

Usage: export_compare.py ROWS.json
ROWS.json is written by export_bench (QUORVANE_EXPORT_ROWS_OUT). Each row is
written to its platform's sheet with the same number of columns as the
product's layout (values taken from the row's fields in a fixed order), after
two header rows; a seventh sheet holds the comment header. Prints the wall
time of the writing and the peak resident memory of this process.
"""
import io
import json
import resource
import sys
import time

from openpyxl import Workbook

WIDTHS = {"汽水": 31, "网易": 30, "酷狗": 30, "酷我": 30, "QQ音乐": 30, "抖音": 46}
ORDER = ["汽水", "网易", "酷狗", "酷我", "QQ音乐", "抖音"]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        rows = json.load(f)
    fields = [k for k in rows[0].keys() if k not in ("platform", "task_header")]
    start = time.perf_counter()
    book = Workbook(write_only=True)
    sheets = {}
    for name in ORDER:
        ws = book.create_sheet(name)
        ws.append(["header"] * WIDTHS[name])
        ws.append(["detail"] * WIDTHS[name])
        sheets[name] = ws
    by_sheet = {name: [] for name in ORDER}
    for row in rows:
        by_sheet[row["platform"]].append(row)
    for name in ORDER:
        width = WIDTHS[name]
        for row in by_sheet[name]:
            values = [row.get(f) for f in fields]
            values = (values * 2)[:width]
            sheets[name].append(values)
    book.create_sheet("评论").append(["h"] * 13)
    out = io.BytesIO()
    book.save(out)
    elapsed = time.perf_counter() - start
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"rows": len(rows), "seconds": round(elapsed, 3), "peak_rss_MiB": round(peak_mib, 1),
                      "xlsx_bytes": len(out.getvalue())}))


if __name__ == "__main__":
    main()
