#!/usr/bin/env python3
"""Turns a component's member reference (Markdown) into its Windows help file
(.hlp, WinHelp 4.0 format) and a self-contained HTML page.

    make-help.py REFERENCE.md --hlp OUT.hlp --html OUT.html

The Markdown is a restricted subset: one "# Title", "## Topic {#ContextId}"
headings (one topic each; the id is optional for ASCII headings), "###"
subheadings, paragraphs, "- " bullet lists, "| a | b |" tables and ```
code blocks; inline `code` and [text](#ContextId) jumps.

The help file holds one contents topic first (the title, the text before the
first topic and a jump to every topic), reached by HELP_CONTEXT 0 through
|CTXOMAP and by |SYSTEM's contents record, then one topic per "##" heading.
Text is stored in code page 936 with the GB2312 character set declared, as
the host runtime shows it. The output depends on the input alone.
"""

import argparse
import html
import re
import struct
import sys

CODEPAGE = "cp936"
CHARSET_GB2312 = 134

TOPIC_BLOCK_SIZE = 0x1000       # |SYSTEM flags 4: 4 KiB topic blocks, LZ77
DECOMPRESS_SIZE = 0x4000        # a TOPICPOS counts 16 KiB per block
# Each topic block is filled with literal-only LZ77 groups (a flag byte of 0
# and eight bytes): 453 full groups and one of six bytes fill the 4084 bytes
# after the block header exactly, so the blocks' text joins up without gaps.
BLOCK_TEXT = 453 * 8 + 6
MIN_LAST_BLOCK = 0x44           # viewers read at least this much of the last block


class InputError(Exception):
    pass


# ---------------------------------------------------------------- Markdown

INLINE = re.compile(r"`([^`]*)`|\[([^\]]+)\]\(#([A-Za-z0-9_.]+)\)")


def parse_inline(text):
    """Runs of ("text"|"code"|"link", text, target)."""
    runs, pos = [], 0
    for m in INLINE.finditer(text):
        if m.start() > pos:
            runs.append(("text", text[pos:m.start()], None))
        if m.group(1) is not None:
            runs.append(("code", m.group(1), None))
        else:
            runs.append(("link", m.group(2), m.group(3)))
        pos = m.end()
    if pos < len(text):
        runs.append(("text", text[pos:], None))
    return runs


def context_id(heading):
    cid = re.sub(r"[^A-Za-z0-9_.]", "_", heading)
    if not re.search(r"[A-Za-z0-9]", cid):
        raise InputError(f"heading {heading!r} needs an explicit {{#ContextId}}")
    return cid


def parse_markdown(source):
    """Returns (title, intro blocks, [(heading, context id, blocks)])."""
    lines = source.splitlines()
    title, intro, topics = None, [], []
    blocks = intro
    para = []
    i = 0

    def flush():
        if para:
            blocks.append(("para", " ".join(para)))
            para.clear()

    while i < len(lines):
        line = lines[i].rstrip()
        if line.startswith("```"):
            flush()
            code = []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                code.append(lines[i].rstrip())
                i += 1
            if i == len(lines):
                raise InputError("code block not closed")
            blocks.append(("code", code))
        elif line.startswith("# "):
            flush()
            if title is not None:
                raise InputError("more than one '# ' title")
            title = line[2:].strip()
        elif line.startswith("## "):
            flush()
            m = re.fullmatch(r"## (.+?)(?:\s+\{#([A-Za-z0-9_.]+)\})?", line)
            heading = m.group(1).strip()
            topics.append((heading, m.group(2) or context_id(heading), []))
            blocks = topics[-1][2]
        elif line.startswith("### "):
            flush()
            blocks.append(("sub", line[4:].strip()))
        elif line.startswith("- "):
            flush()
            item = [line[2:].strip()]
            while i + 1 < len(lines) and lines[i + 1].startswith("  ") and lines[i + 1].strip():
                i += 1
                item.append(lines[i].strip())
            if blocks and blocks[-1][0] == "list":
                blocks[-1][1].append(" ".join(item))
            else:
                blocks.append(("list", [" ".join(item)]))
        elif line.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
                if not all(re.fullmatch(r":?-+:?", c) for c in cells):
                    rows.append(cells)
                i += 1
            i -= 1
            blocks.append(("table", rows))
        elif not line.strip():
            flush()
        elif line.startswith("#"):
            raise InputError(f"unsupported heading: {line!r}")
        else:
            para.append(line.strip())
        i += 1
    flush()
    if title is None:
        raise InputError("no '# ' title")
    ids = [t[1] for t in topics]
    if len(set(i.lower() for i in ids)) != len(ids) or "contents" in (i.lower() for i in ids):
        raise InputError("context ids must be unique (and 'contents' is the contents topic's)")
    return title, intro, topics


def plain(runs):
    return "".join(r[1] for r in runs)


def display_width(text):
    # Code page 936 shows a double-byte character in two columns.
    return sum(2 if ord(c) > 0x7F else 1 for c in text)


def table_lines(rows):
    cells = [[plain(parse_inline(c)) for c in row] for row in rows]
    ncol = max(len(r) for r in cells)
    widths = [max(display_width(r[k]) if k < len(r) else 0 for r in cells) for k in range(ncol)]
    out = []
    for n, row in enumerate(cells):
        text = "  ".join(c + " " * (widths[k] - display_width(c)) for k, c in enumerate(row))
        out.append(text.rstrip())
        if n == 0:
            out.append("  ".join("-" * w for w in widths))
    return out


# ---------------------------------------------------------------- hashes

def context_hash(cid):
    """Hash of a context id, as the viewer looks topics up in |CONTEXT."""
    h = 0
    for c in cid:
        if "A" <= c <= "Z":
            x = ord(c) - ord("A") + 17
        elif "a" <= c <= "z":
            x = ord(c) - ord("a") + 17
        elif "1" <= c <= "9":
            x = ord(c) - ord("0")
        elif c == "0":
            x = 10
        elif c == ".":
            x = 12
        elif c == "_":
            x = 13
        else:
            raise InputError(f"context id {cid!r}: only letters, digits, '.' and '_'")
        h = (h * 43 + x) & 0xFFFFFFFF
    return h - (1 << 32) if h & 0x80000000 else h


# ---------------------------------------------------------------- topic text

FONT_BODY, FONT_HEADING, FONT_CODE, FONT_TITLE, FONT_SUB = range(5)
FONTS = [  # (attributes, half points, family, face index)
    (0x00, 18, 0x03, 0),   # body: SimSun 9 pt
    (0x01, 24, 0x03, 0),   # topic heading: bold 12 pt
    (0x00, 18, 0x01, 1),   # code and tables: NSimSun, fixed width
    (0x01, 28, 0x03, 0),   # contents title: bold 14 pt
    (0x01, 18, 0x03, 0),   # subheading: bold 9 pt
]
FACES = ["SimSun", "NSimSun"]


def cshort_unsigned(v):
    if 0 <= v < 0x80:
        return bytes([v * 2])
    if v < 0x8000:
        return struct.pack("<H", v * 2 + 1)
    raise InputError("paragraph too long")


def cshort_signed(v):
    if not 0 <= v < 0x4000:
        raise ValueError(v)
    if v < 64:
        return bytes([(v + 64) * 2])
    return struct.pack("<H", v * 2 + 0x8001)


def clong_signed(v):
    if 0 <= v < 0x4000:
        return struct.pack("<H", (v + 0x4000) * 2)
    return struct.pack("<I", (v * 2 + 0x80000001) & 0xFFFFFFFF)


class Paragraph:
    """One displayable text record: the paragraph's layout, its strings
    (LinkData2) and the formatting command after each string (LinkData1)."""

    def __init__(self, font, indent=0, space_above=6):
        self.indent, self.space_above = indent, space_above
        self.strings, self.commands = [b""], []
        self.command(b"\x80" + struct.pack("<H", font))

    def command(self, cmd):
        self.commands.append(cmd)
        self.strings.append(b"")

    def text(self, s):
        self.strings[-1] += s.encode(CODEPAGE)

    def runs(self, runs, font, hashes):
        for kind, text, target in runs:
            if kind == "code" and font != FONT_CODE:
                self.command(b"\x80" + struct.pack("<H", FONT_CODE))
                self.text(text)
                self.command(b"\x80" + struct.pack("<H", font))
            elif kind == "link":
                if target not in hashes:
                    raise InputError(f"jump to unknown topic #{target}")
                self.command(b"\xE3" + struct.pack("<i", hashes[target]))
                self.text(text)
                self.command(b"\x89")
            else:
                self.text(text)

    def line_break(self):
        self.command(b"\x81")

    def record(self):
        # End of paragraph, then end of character formatting: one more
        # string than commands before the last.
        commands = self.commands + [b"\x82", b"\xFF"]
        text = b"".join(s + b"\0" for s in self.strings + [b""])
        bits = 0x0002 | (0x0010 if self.indent else 0)
        layout = b"\x00\x80\x00\x00" + struct.pack("<H", bits) + cshort_signed(self.space_above)
        if self.indent:
            layout += cshort_signed(self.indent)
        data1 = (clong_signed(len(text)) + cshort_unsigned(len(text)) + layout
                 + b"".join(commands))
        return data1, text, len(text)


def topic_paragraphs(heading, heading_font, blocks, hashes):
    out = []
    p = Paragraph(heading_font, space_above=0)
    p.text(heading)
    out.append(p)
    for kind, body in blocks:
        if kind == "para":
            p = Paragraph(FONT_BODY)
            p.runs(parse_inline(body), FONT_BODY, hashes)
            out.append(p)
        elif kind == "sub":
            p = Paragraph(FONT_SUB)
            p.runs(parse_inline(body), FONT_SUB, hashes)
            out.append(p)
        elif kind == "list":
            for item in body:
                p = Paragraph(FONT_BODY, indent=12, space_above=3)
                p.text("· ")
                p.runs(parse_inline(item), FONT_BODY, hashes)
                out.append(p)
        elif kind in ("code", "table"):
            lines = body if kind == "code" else table_lines(body)
            p = Paragraph(FONT_CODE, indent=12)
            for n, line in enumerate(lines):
                if n:
                    p.line_break()
                p.text(line)
            out.append(p)
    return out


# ---------------------------------------------------------------- internal files

def internal_file(content):
    return struct.pack("<IIB", len(content) + 9, len(content), 4) + content


def btree(entries, key_len, structure, page_size, directory=False):
    """A B+ tree of (key bytes, leaf record bytes) in key order; key_len(key)
    gives an index entry's key bytes."""
    pages, leaves = [], []
    cur, used = [], 8
    for key, rec in entries:
        if cur and used + len(rec) > page_size:
            leaves.append(cur)
            cur, used = [], 8
        cur.append((key, rec))
        used += len(rec)
    leaves.append(cur)
    for n, leaf in enumerate(leaves):
        body = b"".join(r for _, r in leaf)
        prev = n - 1 if n else -1
        nxt = n + 1 if n + 1 < len(leaves) else -1
        page = struct.pack("<HhhH", page_size - 8 - len(body), len(leaf), prev, nxt & 0xFFFF) + body
        pages.append(page + b"\0" * (page_size - len(page)))
    level = [(leaf[0][0] if leaf else b"", n) for n, leaf in enumerate(leaves)]
    levels = 1
    while len(level) > 1:
        nxt_level, cur, used = [], [], 6
        for key, page_no in level:
            entry = key_len(key) + struct.pack("<H", page_no)
            if cur and used + len(entry) > page_size:
                nxt_level.append(cur)
                cur, used = [], 6
            cur.append((key, page_no, entry))
            used += len(entry)
        nxt_level.append(cur)
        level = []
        for group in nxt_level:
            body = b"".join(e for _, _, e in group[1:])
            page = struct.pack("<Hhh", page_size - 6 - len(body), len(group) - 1, group[0][1]) + body
            level.append((group[0][0], len(pages)))
            pages.append(page + b"\0" * (page_size - len(page)))
        levels += 1
    root = level[0][1]
    header = struct.pack("<HHH16shhhhhhI", 0x293B, 0x0402 if directory else 0x0002, page_size,
                         structure.ljust(16, b"\0"), 0, 0, root, -1, len(pages), levels,
                         len(entries))
    return header + b"".join(pages)


def build_topic(records):
    """Lays the records out as the |TOPIC stream; returns (file content, the
    records' TOPICPOS, topic offsets of the records)."""
    positions, offsets, stream_pos = [], [], []
    pos, block_text = 0, {}
    for data1, data2, length in records:
        size = 21 + len(data1) + len(data2)
        block = pos // BLOCK_TEXT
        offsets.append(block * 0x8000 + block_text.get(block, 0))
        if length:
            block_text[block] = block_text.get(block, 0) + length
            if block_text[block] >= 0x8000:
                raise InputError("too much text in one topic block")
        stream_pos.append(pos)
        positions.append(block * DECOMPRESS_SIZE + pos % BLOCK_TEXT + 12)
        pos += size
    stream = bytearray()
    for n, (data1, data2, length) in enumerate(records):
        rtype = 2 if length == 0 else 0x20
        prev = positions[n - 1] if n else -1
        nxt = positions[n + 1] if n + 1 < len(records) else -1
        stream += struct.pack("<IIiiIB", 21 + len(data1) + len(data2), len(data2),
                              prev, nxt, 21 + len(data1), rtype) + data1 + data2
    tail = len(stream) % BLOCK_TEXT
    if tail and tail + (tail + 7) // 8 + 12 < MIN_LAST_BLOCK:
        stream += b"\0" * (MIN_LAST_BLOCK - 12 - 7 - tail)
    out = bytearray()
    nblocks = (len(stream) + BLOCK_TEXT - 1) // BLOCK_TEXT
    for b in range(nblocks):
        chunk = stream[b * BLOCK_TEXT:(b + 1) * BLOCK_TEXT]
        starting = [n for n, p in enumerate(stream_pos) if p // BLOCK_TEXT == b]
        before = [n for n, p in enumerate(stream_pos) if p // BLOCK_TEXT < b]
        headers = [n for n in before + starting if records[n][2] == 0]
        last_link = positions[before[-1]] if before else -1
        first_link = positions[starting[0]] if starting else -1
        last_header = positions[headers[-1]] if headers else -1
        out += struct.pack("<iii", last_link, first_link, last_header)
        for g in range(0, len(chunk), 8):
            out += b"\0" + chunk[g:g + 8]
    return bytes(out), positions, offsets


def topic_header(title, number, prev_offset, next_offset, scroll, next_topic):
    data1 = struct.pack("<IiiIiii", 0, prev_offset, next_offset, number, -1, scroll, next_topic)
    return data1, title.encode(CODEPAGE) + b"\0"


def make_hlp(title, intro, topics):
    hashes = {"contents": context_hash("contents")}
    for heading, cid, _ in topics:
        hashes[cid] = context_hash(cid)
    if len(set(hashes.values())) != len(hashes):
        raise InputError("two context ids have the same hash")

    contents_blocks = list(intro) + [("list", [f"[{h}](#{cid})" for h, cid, _ in topics])]
    pages = [(title, "contents", topic_paragraphs(title, FONT_TITLE, contents_blocks, hashes))]
    for heading, cid, blocks in topics:
        pages.append((heading, cid, topic_paragraphs(heading, FONT_HEADING, blocks, hashes)))

    # Two passes: the topic headers name the positions and offsets of the
    # records around them, which only the layout gives.
    links = None
    for _ in range(2):
        records, header_index = [], []
        for n, (heading, cid, paras) in enumerate(pages):
            header_index.append(len(records))
            if links:
                positions, offsets = links
                hi = header_index[n]
                prev_off = offsets[prev_headers[n - 1]] if n else -1
                next_off = offsets[prev_headers[n + 1]] if n + 1 < len(pages) else -1
                next_topic = positions[prev_headers[n + 1]] if n + 1 < len(pages) else -1
                rec = topic_header(heading, n, prev_off, next_off, positions[hi + 1], next_topic)
            else:
                rec = topic_header(heading, n, -1, -1, -1, -1)
            records.append((rec[0], rec[1], 0))
            records.extend(p.record() for p in paras)
        prev_headers = header_index
        topic, positions, offsets = build_topic(records)
        links = (positions, offsets)
    # Topic sizes: every record of the topic.
    bounds = header_index + [len(records)]
    for n in range(len(pages)):
        size = sum(21 + len(r[0]) + len(r[1]) for r in records[bounds[n]:bounds[n + 1]])
        hi = bounds[n]
        records[hi] = (struct.pack("<I", size) + records[hi][0][4:], records[hi][1], 0)
    topic, positions2, offsets2 = build_topic(records)
    assert (positions2, offsets2) == links
    topic_offsets = [offsets[i] for i in header_index]
    if sorted(set(topic_offsets)) != topic_offsets:
        raise InputError("topic offsets do not increase")

    system = struct.pack("<HHHIH", 0x036C, 33, 1, 0, 4)
    title_bytes = title.encode(CODEPAGE) + b"\0"
    system += struct.pack("<HH", 1, len(title_bytes)) + title_bytes
    system += struct.pack("<HHI", 3, 4, topic_offsets[0])
    system += struct.pack("<HHH", 11, 2, CHARSET_GB2312)

    face_len = 32
    font = struct.pack("<HHHH", len(FACES), len(FONTS), 8, 8 + face_len * len(FACES))
    for face in FACES:
        font += face.encode("ascii").ljust(face_len, b"\0")
    for attrs, half_points, family, face in FONTS:
        font += struct.pack("<BBBH3s3s", attrs, half_points, family, face, b"\0\0\0", b"\xff\xff\xff")

    ctx = sorted((hashes[cid], topic_offsets[n]) for n, (_, cid, _) in enumerate(pages))
    context = btree([(struct.pack("<i", h), struct.pack("<iI", h, o)) for h, o in ctx],
                    lambda k: k, b"L4", 0x800)
    ctxomap = struct.pack("<HiI", 1, 0, topic_offsets[0])
    titles = btree([(struct.pack("<I", topic_offsets[n]),
                     struct.pack("<I", topic_offsets[n]) + h.encode(CODEPAGE) + b"\0")
                    for n, (h, _, _) in enumerate(pages)], lambda k: k, b"Lz", 0x800)

    files = {"|SYSTEM": system, "|TOPIC": topic, "|FONT": font, "|CONTEXT": context,
             "|CTXOMAP": ctxomap, "|TTLBTREE": titles}
    body, offsets_of = bytearray(), {}
    pos = 16
    for name in sorted(files, key=lambda s: s.encode("ascii")):
        offsets_of[name] = pos
        chunk = internal_file(files[name])
        body += chunk
        pos += len(chunk)
    directory = btree([(n.encode("ascii"), n.encode("ascii") + b"\0" + struct.pack("<I", offsets_of[n]))
                       for n in sorted(files, key=lambda s: s.encode("ascii"))],
                      lambda k: k + b"\0", b"z4", 0x400, directory=True)
    directory_at = pos
    body += internal_file(directory)
    total = 16 + len(body)
    return struct.pack("<IIiI", 0x00035F3F, directory_at, -1, total) + bytes(body)


# ---------------------------------------------------------------- HTML

def html_inline(text):
    out = []
    for kind, body, target in parse_inline(text):
        if kind == "code":
            out.append(f"<code>{html.escape(body)}</code>")
        elif kind == "link":
            out.append(f'<a href="#{html.escape(target)}">{html.escape(body)}</a>')
        else:
            out.append(html.escape(body))
    return "".join(out)


def html_blocks(blocks):
    out = []
    for kind, body in blocks:
        if kind == "para":
            out.append(f"<p>{html_inline(body)}</p>")
        elif kind == "sub":
            out.append(f"<h3>{html_inline(body)}</h3>")
        elif kind == "list":
            out.append("<ul>" + "".join(f"<li>{html_inline(i)}</li>" for i in body) + "</ul>")
        elif kind == "code":
            out.append("<pre>" + html.escape("\n".join(body)) + "</pre>")
        elif kind == "table":
            rows = ["<tr>" + "".join(f"<th>{html_inline(c)}</th>" for c in body[0]) + "</tr>"]
            for row in body[1:]:
                rows.append("<tr>" + "".join(f"<td>{html_inline(c)}</td>" for c in row) + "</tr>")
            out.append("<table>" + "".join(rows) + "</table>")
    return "\n".join(out)


def make_html(title, intro, topics):
    toc = "".join(f'<li><a href="#{html.escape(cid)}">{html.escape(h)}</a></li>' for h, cid, _ in topics)
    sections = "\n".join(
        f'<section id="{html.escape(cid)}">\n<h2>{html.escape(h)}</h2>\n{html_blocks(b)}\n</section>'
        for h, cid, b in topics)
    return f"""<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>{html.escape(title)}</title>
<style>
body {{ font-family: sans-serif; max-width: 60em; margin: 2em auto; padding: 0 1em; line-height: 1.45; }}
table {{ border-collapse: collapse; }}
th, td {{ border: 1px solid #bbb; padding: 0.2em 0.5em; text-align: left; }}
pre, code {{ font-family: monospace; background: #f4f4f4; }}
pre {{ padding: 0.5em; }}
</style>
</head>
<body>
<h1 id="contents">{html.escape(title)}</h1>
{html_blocks(intro)}
<ul>{toc}</ul>
{sections}
</body>
</html>
"""


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("reference")
    ap.add_argument("--hlp")
    ap.add_argument("--html")
    args = ap.parse_args(argv)
    try:
        with open(args.reference, encoding="utf-8") as f:
            title, intro, topics = parse_markdown(f.read())
        hlp = make_hlp(title, intro, topics) if args.hlp else None
        page = make_html(title, intro, topics) if args.html else None
    except (InputError, UnicodeError) as e:
        print(f"{args.reference}: {e}", file=sys.stderr)
        return 1
    if hlp is not None:
        with open(args.hlp, "wb") as f:
            f.write(hlp)
    if page is not None:
        with open(args.html, "w", encoding="utf-8", newline="\n") as f:
            f.write(page)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
