#!/usr/bin/python3
"""Reads an xlsx workbook with openpyxl and prints a JSON description of it.

Usage: read_workbook.py WORKBOOK
Output: {"sheets": [{"title", "max_row", "max_column", "freeze", "filter",
"merged": [...], "widths": {"A": w}, "heights": {"1": h},
"cells": {"A1": {"v": value, "fill": "RRGGBB", "font": "RRGGBB", "bold": b,
"underline": u, "link": target, "wrap": b, "h": align, "v_align": align}}}]}
Only non-empty or styled cells of interest are listed (every cell with a value).
Exits 2 with a message on stderr when the file is not a workbook.
"""
import json
import sys

import openpyxl
from openpyxl.utils import get_column_letter


def colour(c):
    if c is None or c.rgb is None or not isinstance(c.rgb, str):
        return None
    return c.rgb[-6:].upper()


def main():
    try:
        book = openpyxl.load_workbook(sys.argv[1])
    except Exception as exc:  # noqa: BLE001 - any failure is a refusal
        print("not a workbook: %s" % exc, file=sys.stderr)
        return 2
    out = {"sheets": []}
    for ws in book.worksheets:
        sheet = {
            "title": ws.title,
            "max_row": ws.max_row,
            "max_column": ws.max_column,
            "freeze": ws.freeze_panes,
            "filter": ws.auto_filter.ref,
            "merged": sorted(str(r) for r in ws.merged_cells.ranges),
            "widths": {},
            "heights": {},
            "cells": {},
        }
        for key, dim in ws.column_dimensions.items():
            if dim.width is not None and dim.customWidth:
                # openpyxl reports min..max groups under the first letter
                for i in range(dim.min or 0, (dim.max or 0) + 1):
                    if i > 0:
                        sheet["widths"][get_column_letter(i)] = round(dim.width, 2)
        for key, dim in ws.row_dimensions.items():
            if dim.height is not None:
                sheet["heights"][str(key)] = dim.height
        for row in ws.iter_rows():
            for cell in row:
                if cell.value is None and cell.row > 2:
                    continue
                fill = None
                if cell.fill is not None and cell.fill.fill_type == "solid":
                    fill = colour(cell.fill.fgColor)
                sheet["cells"][cell.coordinate] = {
                    "v": cell.value,
                    "fill": fill,
                    "font": colour(cell.font.color) if cell.font else None,
                    "bold": bool(cell.font.bold) if cell.font else False,
                    "underline": cell.font.underline if cell.font else None,
                    "link": cell.hyperlink.target if cell.hyperlink else None,
                    "wrap": bool(cell.alignment.wrap_text),
                    "h": cell.alignment.horizontal,
                    "v_align": cell.alignment.vertical,
                }
        out["sheets"].append(sheet)
    json.dump(out, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
