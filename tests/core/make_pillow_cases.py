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

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.writelines(lines)
