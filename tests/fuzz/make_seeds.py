#!/usr/bin/env python3
# make_seeds.py: writes the small seed images and archives of tests/fuzz/corpus, one or two of
# each format the loaders meet, with the standard library only. Rerun it to regenerate them.
# Not made here: the files tests/core/make_pillow_cases.py writes with Pillow, copied in as
# corpus/bitmap/members-tga-dds.zip (textures.pk3), grey-trns.png, icon-32bit-alpha.ico
# (tank.ico), cmyk-adobe.jpg, cmyk-no-marker.jpg, unassociated-alpha.tif
# (unassociated_lzw.tif), unassociated-tiled-planar.tif and unassociated-16bit.tif (their
# unassociated_*.tif); corpus/bitmap/gradient.jpg (8 x 8, written by SDL_image's IMG_SaveJPG at quality
# 50), bugcatcher.ico (from Debian's clang package), redhat.gif (from libxslt1-dev's docs) and
# these GIFs, written by ImageMagick 6.9 so that a real encoder's LZW data reaches giflib:
#   interlaced.gif      convert -size 16x16 gradient:red-blue -colors 8 -interlace GIF
#   transparent.gif     convert -size 8x6 xc:red -fill blue -draw "rectangle 0,0 3,2"
#                           -fill green -draw "point 6,4" -transparent blue
#   offset-frame.gif    convert -size 5x3 gradient:green-yellow -colors 4 -repage 12x9+4+3
#   animated.gif        convert -size 6x6 xc:navy ( -size 3x2 xc:orange -repage +2+1 )
#                           -set delay 10 -loop 0
#   interlaced-offset-transparent.gif
#                       convert -size 12x20 gradient:red-blue -fill white
#                           -draw "rectangle 0,0 5,5" -transparent white -colors 8
#                           -interlace GIF -repage 20x24+3+2
import io
import os
import struct
import sys
import zipfile
import zlib

here = os.path.dirname(os.path.abspath(__file__))
W, H = 5, 4
# A little RGBA picture: a gradient with one transparent corner.
PIXELS = [[(x * 60, y * 80, 200 - x * 40, 0 if (x, y) == (0, 0) else 255) for x in range(W)]
          for y in range(H)]


def write(folder, name, data):
    with open(os.path.join(here, 'corpus', folder, name), 'wb') as f:
        f.write(data)


def png(colour_type, depth, rows, palette=None, trns=None):
    def chunk(kind, body):
        return (struct.pack('>I', len(body)) + kind + body +
                struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff))
    out = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, depth,
                                                           colour_type, 0, 0, 0))
    if palette:
        out += chunk(b'PLTE', palette)
    if trns:
        out += chunk(b'tRNS', trns)
    raw = b''.join(b'\x00' + r for r in rows)
    return out + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')


def bmp(bits):
    if bits == 32:
        rows = [b''.join(bytes((b, g, r, a)) for r, g, b, a in row) for row in PIXELS]
    else:
        rows = [b''.join(bytes((b, g, r)) for r, g, b, a in row) for row in PIXELS]
        rows = [r + b'\x00' * (-len(r) % 4) for r in rows]
    data = b''.join(reversed(rows))
    header = struct.pack('<IiiHHIIiiII', 40, W, H, 1, bits, 0, len(data), 2835, 2835, 0, 0)
    return b'BM' + struct.pack('<IHHI', 14 + len(header) + len(data), 0, 0,
                               14 + len(header)) + header + data


def gif():
    # Four colours, codes written without compression: clear before every pixel keeps the
    # code size at 3 bits.
    palette = bytes((0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255))
    codes = []
    for i in range(W * H):
        codes += [4, i % 4]
    codes.append(5)
    bits, acc, n = b'', 0, 0
    out = bytearray()
    for c in codes:
        acc |= c << n
        n += 3
        while n >= 8:
            out.append(acc & 0xff)
            acc >>= 8
            n -= 8
    if n:
        out.append(acc)
    blocks = b''.join(bytes((len(out[i:i + 255]),)) + out[i:i + 255]
                      for i in range(0, len(out), 255))
    gce = b'\x21\xf9\x04\x01\x00\x00\x00\x00'  # colour 0 transparent
    return (b'GIF89a' + struct.pack('<HHBBB', W, H, 0x81, 0, 0) + palette + gce +
            b',' + struct.pack('<HHHHB', 0, 0, W, H, 0) + b'\x02' + blocks + b'\x00;')


def tga(rle):
    header = struct.pack('<BBBHHBHHHHBB', 0, 0, 10 if rle else 2, 0, 0, 0, 0, 0, W, H, 32, 8)
    body = bytearray()
    for row in reversed(PIXELS):
        for r, g, b, a in row:
            if rle:
                body.append(0)  # a raw packet of one pixel
            body += bytes((b, g, r, a))
    return header + bytes(body)


def qoi():
    out = bytearray(b'qoif' + struct.pack('>IIBB', W, H, 4, 0))
    for row in PIXELS:
        for p in row:
            out += b'\xff' + bytes(p)  # QOI_OP_RGBA
    return bytes(out + b'\x00' * 7 + b'\x01')


def pnm():
    ppm = b'P6\n%d %d\n255\n' % (W, H) + b''.join(bytes(p[:3]) for row in PIXELS for p in row)
    pgm = b'P2\n# grey\n%d %d\n15\n' % (W, H) + b' '.join(
        b'%d' % ((x + y) % 16) for y in range(H) for x in range(W)) + b'\n'
    pbm = b'P4\n%d %d\n' % (W, H) + bytes((0b10100000, 0b01010000, 0b11111000, 0))
    return ppm, pgm, pbm


def pcx():
    header = struct.pack('<BBBBHHHHHH', 10, 5, 1, 8, 0, 0, W - 1, H - 1, 72, 72)
    header += b'\x00' * 48 + struct.pack('<BBHHHH', 0, 3, W + 1, 1, 0, 0) + b'\x00' * 54
    body = bytearray()
    for row in PIXELS:
        for plane in range(3):
            for p in row + [row[-1]]:
                v = p[plane]
                if v >= 0xc0:
                    body.append(0xc1)  # a run of one
                body.append(v)
    return header + bytes(body)


def xpm():
    return (b'/* XPM */\nstatic char *seed[] = {\n"4 3 2 1",\n"  c None",\n". c #FF8000",\n'
            b'".. .",\n" .. ",\n"....",\n};\n')


def tiff():
    data = b''.join(bytes(p[:3]) for row in PIXELS for p in row)
    entries = [(256, 3, 1, W), (257, 3, 1, H), (258, 3, 3, 8 + 12 * 11 + 2 + 4),
               (259, 3, 1, 1), (262, 3, 1, 2), (273, 4, 1, 0), (277, 3, 1, 3),
               (278, 3, 1, H), (279, 4, 1, len(data)), (284, 3, 1, 1), (274, 3, 1, 1)]
    ifd_size = 2 + 12 * len(entries) + 4
    bits_at = 8 + ifd_size
    data_at = bits_at + 6
    out = b'II*\x00' + struct.pack('<I', 8) + struct.pack('<H', len(entries))
    for tag, kind, count, value in sorted(entries):
        if tag == 258:
            value = bits_at
        if tag == 273:
            value = data_at
        if kind == 3 and count == 1:
            out += struct.pack('<HHIHH', tag, kind, count, value, 0)
        else:
            out += struct.pack('<HHII', tag, kind, count, value)
    return out + struct.pack('<I', 0) + struct.pack('<HHH', 8, 8, 8) + data


def images():
    rgba = [b''.join(bytes(p) for p in row) for row in PIXELS]
    grey = [bytes(x * 50 + y * 10 for x in range(W)) for y in range(H)]
    # Two bits a pixel: five pixels fill two bytes a row.
    index = [(sum(((x + y) % 4) << (14 - 2 * x) for x in range(W))).to_bytes(2, 'big')
             for y in range(H)]
    write('bitmap', 'rgba.png', png(6, 8, rgba))
    write('bitmap', 'grey.png', png(0, 8, grey))
    write('bitmap', 'palette2.png', png(3, 2, index,
                                        palette=bytes(range(12)), trns=b'\x00\x80'))
    write('bitmap', 'rgb24.bmp', bmp(24))
    write('bitmap', 'rgba32.bmp', bmp(32))
    write('bitmap', 'clear-codes.gif', gif())
    write('bitmap', 'raw.tga', tga(False))
    write('bitmap', 'rle.tga', tga(True))
    write('bitmap', 'rgba.qoi', qoi())
    ppm, pgm, pbm = pnm()
    write('bitmap', 'rgb.ppm', ppm)
    write('bitmap', 'grey-text.pgm', pgm)
    write('bitmap', 'bits.pbm', pbm)
    write('bitmap', 'rgb.pcx', pcx())
    write('bitmap', 'two-colour.xpm', xpm())
    write('bitmap', 'rgb.tif', tiff())
    write('bitmap', 'small.svg',
          b'<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4">'
          b'<rect width="2" height="2" fill="red"/></svg>')


def archives():
    def make(name, members, **kw):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, 'w', **kw) as z:
            for member, data, method in members:
                info = zipfile.ZipInfo(member, date_time=(2024, 1, 1, 0, 0, 0))
                info.compress_type = method
                z.writestr(info, data)
            if 'comment' in name:
                z.comment = b'seed archive'
        write('zip', name, buf.getvalue())
    text = b'torvak seed text, repeated so that deflate has something to do. ' * 4
    make('empty.zip', [])
    make('stored.zip', [('a.txt', b'hello', zipfile.ZIP_STORED)])
    make('deflated.zip', [('text/b.txt', text, zipfile.ZIP_DEFLATED)])
    make('mixed-with-comment.zip', [('dir/', b'', zipfile.ZIP_STORED),
                                    ('dir/one.bin', bytes(range(64)), zipfile.ZIP_DEFLATED),
                                    ('two.txt', b'two', zipfile.ZIP_STORED),
                                    ('empty', b'', zipfile.ZIP_DEFLATED)])
    # A member whose sizes follow its data (as zip -fd and streaming writers do).
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w') as z:
        with z.open(zipfile.ZipInfo('streamed.txt', date_time=(2024, 1, 1, 0, 0, 0)),
                    'w', force_zip64=True) as member:
            member.write(text)
    write('zip', 'streamed-zip64.zip', buf.getvalue())
    # A self-extractor's stub in front of an archive whose offsets do not count it.
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w') as z:
        z.writestr(zipfile.ZipInfo('a.txt', date_time=(2024, 1, 1, 0, 0, 0)), b'hello')
    plain = buf.getvalue()
    write('zip', 'prefixed.zip', b'#!/bin/sh\nexit 0\n' + plain)
    # The same archive with zip64 end records, as zip -fz writes them: the end record's
    # offset escaped to 0xFFFFFFFF.
    end = plain.rindex(b'PK\x05\x06')
    count, size, offset = struct.unpack('<HII', plain[end + 10:end + 20])
    record = struct.pack('<IQHHIIQQQQ', 0x06064B50, 44, 45, 45, 0, 0, count, count, size,
                         offset)
    locator = struct.pack('<IIQI', 0x07064B50, 0, end, 1)
    tail = plain[end:end + 16] + struct.pack('<I', 0xFFFFFFFF) + plain[end + 20:]
    write('zip', 'zip64-records.zip', plain[:end] + record + locator + tail)


if __name__ == '__main__':
    images()
    archives()
    sys.exit(0)
