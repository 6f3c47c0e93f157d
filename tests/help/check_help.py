#!/usr/bin/env python3
"""Reads the generated help files back as a help viewer would, from the
published description of the WinHelp format (header, internal directory B+
tree, |SYSTEM, |FONT, |TOPIC with its LZ77 blocks and TOPICLINK chain,
|CONTEXT hashes, |CTXOMAP, |TTLBTREE), and the HTML pages with html.parser.

    check_help.py SOURCE_DIR OUT_DIR

For each component: the file is well formed, its title is the component's,
every member of the component's interface (its member table, the source of
its type library) is a topic whose text is the reference's section, every
jump and context hash resolves, and HELP_CONTEXT 0 opens the contents topic.
Then a few corruptions of one file must each be refused.
"""

import html.parser
import os
import re
import struct
import sys

# name, reference, member table, help file stem
COMPONENTS = [
    ("QZ34M", "docs/reference/QZ34M.md", "qz34m/Identity.h", "QZ34M"),
    ("QZ46", "docs/reference/QZ46.md", "qz46_phone/Identity.h", "QZ46"),
    ("QzTools", "docs/reference/QzTools.md", "qztools/Identity.h", "QzTools"),
]


class Bad(Exception):
    pass


def need(cond, what):
    if not cond:
        raise Bad(what)


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def i16(b, o):
    return struct.unpack_from("<h", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def i32(b, o):
    return struct.unpack_from("<i", b, o)[0]


# ------------------------------------------------------------ file system

def internal(data, offset):
    need(0 <= offset and offset + 9 <= len(data), f"internal file at {offset} outside the file")
    reserved, used = u32(data, offset), u32(data, offset + 4)
    need(reserved >= used + 9, "internal file header sizes disagree")
    need(offset + reserved <= len(data), "internal file runs past the end")
    return data[offset + 9:offset + 9 + used]


def read_btree(tree, leaf_entry):
    """All leaf entries, found once from the root down the first branches
    and once along the leaf chain; both must agree."""
    need(len(tree) >= 38 and u16(tree, 0) == 0x293B, "B+ tree magic")
    page_size = u16(tree, 4)
    root, must_neg1, pages, levels, total = i16(tree, 26), i16(tree, 28), i16(tree, 30), i16(tree, 32), i32(tree, 34)
    need(must_neg1 == -1 and levels >= 1 and 0 <= root < pages, "B+ tree header")
    need(len(tree) == 38 + pages * page_size, "B+ tree size")

    def page(n):
        need(0 <= n < pages, f"B+ tree page {n}")
        return tree[38 + n * page_size:38 + (n + 1) * page_size]

    n = root
    for _ in range(levels - 1):
        n = i16(page(n), 4)  # the page before the first key
    entries, seen, prev = [], set(), -1
    while n != -1:
        need(n not in seen, "B+ tree leaf chain loops")
        seen.add(n)
        p = page(n)
        count, back, fwd = i16(p, 2), i16(p, 4), i16(p, 6)
        need(back == prev, "B+ tree leaf back link")
        pos = 8
        for _ in range(count):
            entry, pos = leaf_entry(p, pos)
            need(pos <= page_size, "B+ tree entry past its page")
            entries.append(entry)
        need(u16(p, 0) == page_size - pos, "B+ tree unused-bytes count")
        prev, n = n, fwd
    need(len(entries) == total, "B+ tree entry count")
    return entries


def cstring(b, pos):
    end = b.index(b"\0", pos)
    return b[pos:end], end + 1


def directory(data):
    need(len(data) >= 16 and u32(data, 0) == 0x00035F3F, "help file magic")
    need(u32(data, 12) == len(data), "file size in the header")
    need(i32(data, 8) == -1, "no free list expected")
    tree = internal(data, u32(data, 4))
    need(u16(tree, 2) & 0x0400, "directory flag")

    def entry(p, pos):
        name, pos = cstring(p, pos)
        return (name, u32(p, pos)), pos + 4

    files = read_btree(tree, entry)
    names = [n for n, _ in files]
    need(names == sorted(names), "directory not in name order")
    return {n.decode("ascii"): internal(data, off) for n, off in files}


# ------------------------------------------------------------ |SYSTEM

def system(sysfile):
    need(u16(sysfile, 0) == 0x036C and u16(sysfile, 4) == 1, "|SYSTEM header")
    minor, flags = u16(sysfile, 2), u16(sysfile, 10)
    need(minor > 16, "expected a WinHelp 3.1 or later file")
    records, pos = {}, 12
    while pos + 4 <= len(sysfile):
        kind, size = u16(sysfile, pos), u16(sysfile, pos + 2)
        need(pos + 4 + size <= len(sysfile), "|SYSTEM record past the end")
        records[kind] = sysfile[pos + 4:pos + 4 + size]
        pos += 4 + size
    need(pos == len(sysfile), "|SYSTEM trailing bytes")
    return minor, flags, records


# ------------------------------------------------------------ |TOPIC

def lz77(src):
    out = bytearray()
    i = 0
    while i < len(src):
        mask = src[i]
        i += 1
        for bit in range(8):
            if i >= len(src):
                break
            if mask & (1 << bit):
                code = u16(src, i)
                i += 2
                start = len(out) - (code & 0xFFF) - 1
                need(start >= 0, "LZ77 reference before the start")
                for k in range(3 + (code >> 12)):
                    out.append(out[start + k])
            else:
                out.append(src[i])
                i += 1
    return bytes(out)


def cunsigned_short(b, pos):
    if b[pos] & 1:
        return u16(b, pos) >> 1, pos + 2
    return b[pos] >> 1, pos + 1


def csigned_short(b, pos):
    if b[pos] & 1:
        return (u16(b, pos) >> 1) - 0x4000, pos + 2
    return (b[pos] >> 1) - 0x40, pos + 1


def csigned_long(b, pos):
    if b[pos] & 1:
        return (u32(b, pos) >> 1) - 0x40000000, pos + 4
    return (u16(b, pos) >> 1) - 0x4000, pos + 2


def paragraph(data1, data2, codepage):
    """Text of a displayable record, its length field and its jumps."""
    pos = 0
    _, pos = csigned_long(data1, pos)
    length, pos = cunsigned_short(data1, pos)
    pos += 4
    bits = u16(data1, pos)
    pos += 2
    if bits & 0x0001:
        _, pos = csigned_long(data1, pos)
    for flag in (0x0002, 0x0004, 0x0008, 0x0010, 0x0020, 0x0040):
        if bits & flag:
            _, pos = csigned_short(data1, pos)
    if bits & 0x0100:
        pos += 3
    if bits & 0x0200:
        tabs, pos = csigned_short(data1, pos)
        for _ in range(tabs):
            stop, pos = cunsigned_short(data1, pos)
            if stop & 0x4000:
                _, pos = cunsigned_short(data1, pos)
    strings = data2.split(b"\0")
    need(strings[-1] == b"", "text not NUL-terminated")
    strings = strings[:-1]
    text, jumps, k = [], [], 0
    while True:
        need(k < len(strings), "more formatting commands than strings")
        text.append(strings[k].decode(codepage))
        k += 1
        need(pos < len(data1), "formatting runs past LinkData1")
        cmd = data1[pos]
        if cmd == 0xFF:
            pos += 1
            break
        if cmd == 0x80:
            pos += 3
        elif cmd in (0x81, 0x82):
            text.append("\n")
            pos += 1
        elif cmd in (0x83, 0x89, 0x8B, 0x8C):
            pos += 1
        elif cmd in (0xE2, 0xE3, 0xE6, 0xE7):
            jumps.append(i32(data1, pos + 1))
            pos += 5
        else:
            raise Bad(f"unexpected formatting command 0x{cmd:02X}")
    need(pos == len(data1), "bytes after the end of formatting")
    need(k == len(strings), "strings left after the end of formatting")
    return "".join(text), length, jumps


def topics(topic, flags, codepage):
    need(flags == 4, "expected LZ77 topic blocks of 4 KiB")
    block_size, decompress_size = 0x1000, 0x4000
    blocks, stream = [], bytearray()
    for start in range(0, len(topic), block_size):
        raw = topic[start:start + block_size]
        need(len(raw) >= 12, "short topic block")
        blocks.append((len(stream), i32(raw, 0), i32(raw, 4), i32(raw, 8)))
        stream += lz77(raw[12:])
    starts = [b[0] for b in blocks]

    def locate(topicpos):
        need(topicpos >= 12, f"TOPICPOS {topicpos} below the block header")
        block, offset = divmod(topicpos - 12, decompress_size)
        need(block < len(blocks), f"TOPICPOS {topicpos:#x} past the last block")
        return block, starts[block] + offset

    need(blocks[0][2] == 12, "first topic link of block 0")
    pages, pos, prev, seen = [], 12, -1, set()
    char_count = {}
    while pos != -1:
        need(pos not in seen, "topic links loop")
        seen.add(pos)
        block, at = locate(pos)
        need(at + 21 <= len(stream), "topic link past the end")
        size, len2, back, fwd, len1, rtype = struct.unpack_from("<IIiiIB", stream, at)
        need(back == prev, "topic link back pointer")
        need(21 <= len1 <= size and size - len1 == len2 and at + size <= len(stream), "topic link sizes")
        data1, data2 = stream[at + 21:at + len1], stream[at + len1:at + size]
        offset = block * 0x8000 + char_count.get(block, 0)
        if rtype == 2:
            need(len(data1) == 28, "topic header size")
            title = data2.split(b"\0")[0].decode(codepage)
            pages.append({"title": title, "offset": offset, "pos": pos, "number": u32(data1, 12),
                          "text": "", "jumps": []})
        elif rtype == 0x20:
            need(pages, "text before the first topic header")
            text, length, jumps = paragraph(data1, data2, codepage)
            char_count[block] = char_count.get(block, 0) + length
            pages[-1]["text"] += text
            pages[-1]["jumps"] += jumps
        else:
            raise Bad(f"unexpected topic record type {rtype:#x}")
        prev, pos = pos, fwd
    for n, p in enumerate(pages):
        need(p["number"] == n, "topic numbers")
    return pages


# ------------------------------------------------------------ context hashes

HASH_VALUE = {**{chr(c): c - ord("A") + 17 for c in range(ord("A"), ord("Z") + 1)},
              **{chr(c): c - ord("a") + 17 for c in range(ord("a"), ord("z") + 1)},
              **{str(d): d for d in range(1, 10)}, "0": 10, ".": 12, "_": 13}


def hash_of(name):
    h = 0
    for c in name:
        h = (h * 43 + HASH_VALUE[c]) % (1 << 32)
    return h - (1 << 32) if h >= 1 << 31 else h


# ------------------------------------------------------------ the reference

def reference_sections(md):
    """Title and {heading: text} of the reference, markup taken away."""
    title, sections, current = None, {}, None
    for line in md.splitlines():
        if line.startswith("# "):
            title = line[2:].strip()
        elif line.startswith("## "):
            current = re.sub(r"\s+\{#[^}]*\}$", "", line[3:].strip())
            sections[current] = []
        elif current is not None:
            if re.fullmatch(r"\|?[\s:|-]+\|?", line) and "-" in line:
                continue
            sections[current].append(line)
    return title, {k: "\n".join(v) for k, v in sections.items()}


def squash(text):
    """Text without blanks and markup, for comparing what two renderings say."""
    text = re.sub(r"\[([^\]]+)\]\(#[^)]*\)", r"\1", text)
    text = re.sub(r"(?m)^\s*- ", "", text)
    text = re.sub(r"(?m)^```.*$", "", text)
    return re.sub(r"[\s`|·-]", "", text)


def members(identity_h):
    return re.findall(r'MemberEntry\{\s*\w+,\s*"([^"]+)"', identity_h)


class Html(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.sections, self.title, self._in, self._cur, self._h2 = {}, "", None, None, False

    def handle_starttag(self, tag, attrs):
        if tag == "title":
            self._in = "title"
        elif tag == "h2":
            self._h2, self._cur = True, ""
        elif tag == "section":
            self._cur = None

    def handle_endtag(self, tag):
        if tag == "title":
            self._in = None
        elif tag == "h2":
            self._h2 = False
            self.sections[self._cur] = ""
            self._name = self._cur

    def handle_data(self, data):
        if self._in == "title":
            self.title += data
        elif self._h2:
            self._cur += data
        elif self._cur is not None and not self._h2:
            self.sections[self._name] += data


# ------------------------------------------------------------ checks

def check_hlp(data, title, sections, member_names):
    files = directory(data)
    for name in ("|SYSTEM", "|TOPIC", "|FONT", "|CONTEXT", "|CTXOMAP", "|TTLBTREE"):
        need(name in files, f"no {name}")
    minor, flags, records = system(files["|SYSTEM"])
    need(records.get(11, b"")[:1] == bytes([134]), "character set GB2312 not declared")
    codepage = "cp936"
    need(1 in records and records[1].split(b"\0")[0].decode(codepage) == title, "help title")
    fonts = files["|FONT"]
    nfaces, ndescr, faces_at, descr_at = struct.unpack_from("<HHHH", fonts, 0)
    need(nfaces and ndescr and descr_at + 11 * ndescr <= len(fonts), "|FONT")
    for k in range(ndescr):
        need(u16(fonts, descr_at + 11 * k + 3) < nfaces, "font face index")

    pages = topics(files["|TOPIC"], flags, codepage)
    by_offset = {p["offset"]: p for p in pages}
    need(len(by_offset) == len(pages), "two topics at one topic offset")
    need(u32(records[3], 0) == pages[0]["offset"], "contents record is not the first topic")

    ctx = read_btree(files["|CONTEXT"], lambda p, pos: ((i32(p, pos), u32(p, pos + 4)), pos + 8))
    hashes = [h for h, _ in ctx]
    need(hashes == sorted(hashes) and len(set(hashes)) == len(hashes), "|CONTEXT order")
    ctx = dict(ctx)
    for off in ctx.values():
        need(off in by_offset, "context hash to no topic")
    need(set(ctx.values()) == set(by_offset), "a topic without a context id")
    for p in pages:
        for h in p["jumps"]:
            need(h in ctx, f"jump in {p['title']!r} to an unknown context")
    need(ctx.get(hash_of("contents")) == pages[0]["offset"], "context 'contents'")

    cmap = files["|CTXOMAP"]
    entries = {i32(cmap, 2 + 8 * k): u32(cmap, 6 + 8 * k) for k in range(u16(cmap, 0))}
    need(len(cmap) == 2 + 8 * u16(cmap, 0), "|CTXOMAP size")
    need(entries.get(0) == pages[0]["offset"], "HELP_CONTEXT 0 does not open the contents topic")
    need(pages[0]["title"] == title, "contents topic title")

    ttl = read_btree(files["|TTLBTREE"], lambda p, pos: ((u32(p, pos), cstring(p, pos + 4)[0]),
                                                          cstring(p, pos + 4)[1]))
    need({o: t.decode(codepage) for o, t in ttl} == {p["offset"]: p["title"] for p in pages},
         "|TTLBTREE titles")

    titles = {p["title"]: p for p in pages[1:]}
    for m in member_names:
        need(m in titles, f"member {m} has no topic")
    for heading, text in sections.items():
        need(heading in titles, f"section {heading} has no topic")
        got = squash(titles[heading]["text"])
        need(got.startswith(squash(heading)) and got[len(squash(heading)):] == squash(text),
             f"topic {heading}: text differs from the reference")
        need(len(squash(text)) > 0, f"topic {heading} is empty")
    # Every section's topic is reached from the contents topic.
    reached = {ctx[h] for h in pages[0]["jumps"]}
    need(reached == {p["offset"] for p in pages[1:]}, "contents does not jump to every topic")


def check_html(page, title, sections, member_names):
    parser = Html()
    parser.feed(page)
    parser.close()
    need(parser.title == title, "HTML title")
    for m in member_names:
        need(m in parser.sections, f"HTML: member {m} missing")
    for heading, text in sections.items():
        need(heading in parser.sections, f"HTML: section {heading} missing")
        need(squash(parser.sections[heading]) == squash(text), f"HTML: section {heading} differs")


def corruptions(data):
    """Each must be refused by the reader."""
    d_at = u32(data, 4)
    yield "directory offset", data[:4] + struct.pack("<I", d_at + 1) + data[8:]
    yield "file size", data[:12] + struct.pack("<I", len(data) + 4) + data[16:]
    yield "truncated", data[:-100]
    yield "directory magic", data[:d_at + 9] + b"\0\0" + data[d_at + 11:]


def main(source_dir, out_dir):
    failures = 0
    for name, md_path, identity_path, stem in COMPONENTS:
        with open(os.path.join(source_dir, md_path), encoding="utf-8") as f:
            title, sections = reference_sections(f.read())
        with open(os.path.join(source_dir, identity_path), encoding="utf-8") as f:
            member_names = members(f.read())
        try:
            need(len(member_names) >= 10, "member table not found")
            with open(os.path.join(out_dir, stem + ".hlp"), "rb") as f:
                data = f.read()
            check_hlp(data, title, sections, member_names)
            with open(os.path.join(out_dir, stem + ".html"), encoding="utf-8") as f:
                check_html(f.read(), title, sections, member_names)
            print(f"{name}: {len(member_names)} members, {len(sections)} topics: ok")
        except (Bad, ValueError, IndexError, KeyError, struct.error, UnicodeError, OSError) as e:
            failures += 1
            print(f"FAIL {name}: {type(e).__name__}: {e}")
            continue
        if name == COMPONENTS[0][0]:
            for what, bad in corruptions(data):
                try:
                    check_hlp(bad, title, sections, member_names)
                    failures += 1
                    print(f"FAIL {name}: a file with a wrong {what} was taken as good")
                except (Bad, ValueError, IndexError, KeyError, struct.error, UnicodeError):
                    pass
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
