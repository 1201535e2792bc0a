#!/usr/bin/python3
"""Writes src/matching/html_entities.inc from Python's HTML5 entity table.

Run from the repository root: /usr/bin/python3 tools/gen_html_entities.py
"""
import html
import html.entities


def lit(s):
    out = ''
    for b in s.encode('utf-8'):
        if 0x20 <= b < 0x7f and chr(b) not in '"\\?':
            out += chr(b)
        else:
            out += '\\%03o' % b
    return '"' + out + '"'


def main():
    items = sorted(html.entities.html5.items(), key=lambda kv: kv[0].encode())
    lines = [
        '// HTML5 named character references (name without "&", value as UTF-8).',
        "// Generated from the WHATWG table as shipped in Python's html.entities.html5;",
        '// sorted by name bytes for binary search. Names ending without ";" are the',
        '// legacy forms that decoders also accept without the terminator.',
        '// Regenerate with tools/gen_html_entities.py; do not edit by hand.',
        '// clang-format off',
        'static constexpr HtmlEntity kHtmlEntities[] = {',
    ]
    for k, v in items:
        lines.append('    {%s, %s},' % (lit(k), lit(v)))
    lines.append('};')
    lines.append('static constexpr std::size_t kHtmlEntityCount = %d;' % len(items))
    lines.append('')
    lines.append('// Numeric references that decode to another character (Windows-1252 range and NUL/CR).')
    lines.append('static constexpr HtmlCharrefFix kHtmlInvalidCharrefs[] = {')
    for k, v in sorted(html._invalid_charrefs.items()):
        lines.append('    {0x%x, %s},' % (k, lit(v)))
    lines.append('};')
    lines.append('')
    lines.append('// Numeric references that decode to nothing (control and non-characters).')
    lines.append('static constexpr char32_t kHtmlInvalidCodepoints[] = {')
    cps = sorted(html._invalid_codepoints)
    for i in range(0, len(cps), 10):
        lines.append('    ' + ', '.join('0x%x' % c for c in cps[i:i + 10]) + ',')
    lines.append('};')
    lines.append('// clang-format on')
    with open('src/matching/html_entities.inc', 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
