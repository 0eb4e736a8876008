#!/usr/bin/python3
# make_pillow_cases.py OUT: writes small image files the loaders once decoded wrongly, each with
# Pillow's decoding of it (OUT/<name>.rgba, 8-bit RGBA) and a line of OUT/cases.txt:
#   name file member width height tolerance
# where member is "-" for a file read by its path. Run by bitmap_pillow_test with Debian's
# python3 and python3-pil (scripts/install-deps installs them).
import io
import os
import struct
import sys
import zipfile
import zlib

from PIL import Image

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
lines = []


def pixels(w, h, alpha=True):
    # Colour and alpha vary per pixel; alpha 0, partial and 255 all appear.
    data = []
    for y in range(h):
        for x in range(w):
            a = (0, 130, 200, 254, 255)[(x + 2 * y) % 5] if alpha else 255
            data.append(((x * 53 + 7) % 256, (y * 71 + 20) % 256, (x * y * 29 + 90) % 256, a))
    return data


def rgba_image(w, h):
    im = Image.new("RGBA", (w, h))
    im.putdata(pixels(w, h))
    return im


def case(name, path, member="-", tolerance=0):
    """Records Pillow's reading of the file (or of the member's bytes) for the test."""
    if member == "-":
        im = Image.open(os.path.join(out, path))
    else:
        with zipfile.ZipFile(os.path.join(out, path)) as z:
            im = Image.open(io.BytesIO(z.read(member)))
    im = im.convert("RGBA")
    with open(os.path.join(out, name + ".rgba"), "wb") as f:
        f.write(im.tobytes())
    lines.append(f"{name} {path} {member} {im.width} {im.height} {tolerance}\n")


def save(im, name, **options):
    im.save(os.path.join(out, name), **options)


def read(name):
    with open(os.path.join(out, name), "rb") as f:
        return f.read()


# Archive members typed by their names: TGA has no signature, DDS is the library's own reader.
save(rgba_image(7, 5), "wall.tga")
save(rgba_image(7, 5), "wall_rle.tga", compression="tga_rle")
save(rgba_image(8, 4), "foam.dds")
with zipfile.ZipFile(os.path.join(out, "textures.pk3"), "w") as z:
    z.writestr("textures/wall.tga", read("wall.tga"), zipfile.ZIP_DEFLATED)
    z.writestr("textures/wall_rle.TGA", read("wall_rle.tga"), zipfile.ZIP_STORED)
    z.writestr("effects/foam.dds", read("foam.dds"), zipfile.ZIP_DEFLATED)
    # Refused, each naming itself and the archive.
    z.writestr("textures/broken.tga", b"\0\0\x63" + b"\0" * 15, zipfile.ZIP_STORED)
    z.writestr("effects/broken.dds", b"DDS " + b"\0" * 20, zipfile.ZIP_STORED)
case("tga_member", "textures.pk3", "textures/wall.tga")
case("tga_rle_member", "textures.pk3", "textures/wall_rle.TGA")
case("dds_member", "textures.pk3", "effects/foam.dds")

# A grey PNG with one transparent grey value (a tRNS chunk).
grey = Image.new("L", (9, 3))
grey.putdata([(i * 37) % 256 if i % 4 else 255 for i in range(27)])
save(grey, "grey_trns.png", transparency=255)
case("grey_trns_png", "grey_trns.png")



def without_iend(name):
    """The PNG cut right after its last IDAT, as some writers leave pictures."""
    data = read(name)
    assert data[-12:-8] == b"\0\0\0\0" and data[-8:-4] == b"IEND"
    with open(os.path.join(out, name), "wb") as f:
        f.write(data[:-12])


# PNGs that end after their image data, without IEND: a palette with transparency and grey
# with alpha, read by libpng where SDL_image would refuse them.
palette = Image.new("P", (37, 23))
palette.putpalette(bytes((i * 3 + c * 85) % 256 for i in range(256) for c in range(3)))
palette.putdata([(i * 7) % 256 for i in range(37 * 23)])
save(palette, "palette_no_iend.png", transparency=5)
without_iend("palette_no_iend.png")
case("png_palette_without_iend", "palette_no_iend.png")
save(rgba_image(9, 6).convert("LA"), "grey_alpha_no_iend.png")
without_iend("grey_alpha_no_iend.png")
case("png_grey_alpha_without_iend", "grey_alpha_no_iend.png")

# A 32-bit icon with partial alpha and an all-opaque AND mask, as icon editors write them.
def icon32(w, h):
    data = pixels(w, h)
    bgra = b"".join(
        bytes((b, g, r, a)) for y in reversed(range(h)) for (r, g, b, a) in data[y * w:(y + 1) * w])
    mask = b"\0" * (((w + 31) // 32) * 4 * h)
    dib = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 32, 0, len(bgra) + len(mask), 0, 0, 0, 0)
    image = dib + bgra + mask
    head = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", w, h, 0, 0, 1, 32, len(image), 6 + 16)
    return head + entry + image


with open(os.path.join(out, "tank.ico"), "wb") as f:
    f.write(icon32(6, 5))
case("icon_32bit", "tank.ico")

# Icons whose images are PNG, as Pillow writes them and every 256-pixel icon since Windows
# Vista holds one: a single image, and three of which the largest is shown.
save(rgba_image(48, 48), "png_entry.ico", sizes=[(48, 48)])
case("icon_png_entry", "png_entry.ico")
save(rgba_image(256, 256), "three_sizes.ico", sizes=[(16, 16), (32, 32), (256, 256)])
case("icon_three_png_sizes", "three_sizes.ico")


# 24-bit images drawn by their AND mask (a corner transparent), SDL_image's to decode; of
# several the largest is shown, the first in the file being the smallest.
def icon24(sizes):
    images = []
    for w in sizes:
        data = pixels(w, w, alpha=False)
        stride = (w * 3 + 3) // 4 * 4
        xor = b"".join(b"".join(bytes((b, g, r)) for (r, g, b, a) in data[y * w:(y + 1) * w])
                       .ljust(stride, b"\0") for y in reversed(range(w)))
        mask_stride = (w + 31) // 32 * 4
        mask = b"".join((b"\xf0" if y == w - 1 else b"\0").ljust(mask_stride, b"\0")
                        for y in range(w))
        dib = struct.pack("<IiiHHIIiiII", 40, w, 2 * w, 1, 24, 0, len(xor) + len(mask), 0, 0, 0,
                          0)
        images.append(dib + xor + mask)
    head = struct.pack("<HHH", 0, 1, len(sizes))
    at = 6 + 16 * len(sizes)
    entries = b""
    for w, image in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", w, w, 0, 0, 1, 24, len(image), at)
        at += len(image)
    return head + entries + b"".join(images)


with open(os.path.join(out, "three_24bit.ico"), "wb") as f:
    f.write(icon24([16, 32, 24]))
case("icon_three_24bit_sizes", "three_24bit.ico")

# Animated WebPs: the first frame. Lossless with alpha, and lossy without (opaque).
frames = [rgba_image(20, 12)] + [Image.new("RGBA", (20, 12), (i * 80, 30, 200, 100 + i * 50))
                                 for i in range(1, 3)]
save(frames[0], "animated_alpha.webp", save_all=True, append_images=frames[1:], duration=100,
     lossless=True)
case("webp_animated_alpha", "animated_alpha.webp")
opaque = [f.convert("RGB") for f in frames]
save(opaque[0], "animated_opaque.webp", save_all=True, append_images=opaque[1:], duration=100,
     quality=90)
case("webp_animated_opaque", "animated_opaque.webp")

# CMYK JPEGs: Pillow writes Adobe's inverted values with Adobe's marker; the second has the
# marker cut out, and Pillow reads it the same way.
cmyk = Image.new("CMYK", (16, 8))
cmyk.putdata([((x * 16) % 256, (y * 32) % 256, (x * y * 4) % 256, (x + y) * 10)
              for y in range(8) for x in range(16)])
save(cmyk, "cmyk_adobe.jpg", quality=100)
jpeg = read("cmyk_adobe.jpg")
at = jpeg.find(b"\xff\xee")
plain = jpeg[:at] + jpeg[at + 2 + struct.unpack(">H", jpeg[at + 2:at + 4])[0]:]
with open(os.path.join(out, "cmyk_plain.jpg"), "wb") as f:
    f.write(plain)
case("cmyk_jpeg_adobe", "cmyk_adobe.jpg", tolerance=1)
case("cmyk_jpeg_no_marker", "cmyk_plain.jpg", tolerance=1)

# TIFFs with unassociated alpha (ExtraSamples 2), as Pillow writes RGBA: the colours stored.
save(rgba_image(7, 5), "unassociated.tif")
save(rgba_image(7, 5), "unassociated_lzw.tif", compression="tiff_lzw")
save(rgba_image(7, 5).convert("LA"), "grey_unassociated.tif")
case("tiff_unassociated_alpha", "unassociated.tif")
case("tiff_unassociated_alpha_lzw", "unassociated_lzw.tif")
case("tiff_grey_unassociated_alpha", "grey_unassociated.tif")



def unassociated_tiff(name, w, h, grey=False, tile=0, separate=False, bits=8, deflate=False):
    """A little-endian TIFF of pixels(w, h) with unassociated alpha, in layouts Pillow cannot
    write: strips of a row or tiles of tile x tile pixels, samples interleaved or a plane each,
    8 or 16 bits a sample (the 8-bit value in both bytes), uncompressed or each block
    deflated."""
    n = 2 if grey else 4
    px = [p[:1] + p[3:] if grey else p for p in pixels(w, h)]
    one = "<H" if bits == 16 else "<B"

    def sample(x, y, s):
        v = px[y * w + x][s] if x < w and y < h else 0
        return struct.pack(one, v * 257 if bits == 16 else v)

    side_w, side_h = (tile, tile) if tile else (w, 1)
    blocks = [b"".join(sample(bx + x, by + y, s) for y in range(side_h) for x in range(side_w)
                       for s in ([plane] if separate else range(n)))
              for plane in (range(n) if separate else [0])
              for by in range(0, h, side_h) for bx in range(0, w, side_w)]
    if deflate:
        blocks = [zlib.compress(b) for b in blocks]
    data = b"".join(blocks)
    offsets = [8 + sum(len(b) for b in blocks[:i]) for i in range(len(blocks))]
    arrays = struct.pack(f"<{n}H", *[bits] * n)
    arrays += struct.pack(f"<{len(blocks)}I", *offsets)
    arrays += struct.pack(f"<{len(blocks)}I", *[len(b) for b in blocks])
    at = 8 + len(data)  # where the arrays start
    where = {"bits": at, "offsets": at + 2 * n, "counts": at + 2 * n + 4 * len(blocks)}
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, n, where["bits"]),
               (259, 3, 1, 8 if deflate else 1),
               (262, 3, 1, 1 if grey else 2), (277, 3, 1, n), (284, 3, 1, 2 if separate else 1),
               (338, 3, 1, 2)]  # ExtraSamples: unassociated alpha
    if tile:
        entries += [(322, 3, 1, tile), (323, 3, 1, tile), (324, 4, len(blocks), where["offsets"]),
                    (325, 4, len(blocks), where["counts"])]
    else:
        entries += [(273, 4, len(blocks), where["offsets"]), (278, 3, 1, 1),
                    (279, 4, len(blocks), where["counts"])]
    # A two-sample BitsPerSample fits its entry; so do one offset and one count.
    ifd = b""
    for tag, kind, count, value in sorted(entries):
        if tag == 258 and n == 2:
            value = bits | bits << 16
        elif tag in (273, 279, 324, 325) and count == 1:
            value = offsets[0] if tag in (273, 324) else len(blocks[0])
        ifd += struct.pack("<HHII", tag, kind, count, value)
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", at + len(arrays)) + data + arrays +
                struct.pack("<H", len(entries)) + ifd + struct.pack("<I", 0))


# The same pixels in tiles (deflated too), in planes and at 16 bits (Pillow 9.4 has no 16-bit
# grey and alpha, and shifts the pixels of 16-bit planes).
for name, layout in [("tiled", dict(tile=16)), ("planar", dict(separate=True)),
                     ("tiled_planar", dict(tile=16, separate=True)),
                     ("grey_tiled", dict(grey=True, tile=16)), ("16bit", dict(bits=16)),
                     ("tiled_deflate", dict(tile=16, deflate=True)),
                     ("tiled_16bit_deflate", dict(tile=16, bits=16, deflate=True))]:
    unassociated_tiff(f"unassociated_{name}.tif", 7, 5, **layout)
    case(f"tiff_unassociated_alpha_{name}", f"unassociated_{name}.tif")

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.writelines(lines)
