#!/usr/bin/python3
# make_media_seeds.py: writes the seed sounds of tests/fuzz/corpus/sample and the seed fonts of
# tests/fuzz/corpus/font. Sounds come from real encoders (sox, oggenc, opusenc) plus a few hand-made
# files whose headers ask for more than they hold; fonts are a few glyphs of Debian's DejaVu
# fonts (fonts-dejavu-core, a licence that allows copies), cut out with fontTools' subsetter.
# Rerun it to regenerate them with Debian's python3 (scripts/install-deps installs the tools).
import os
import struct
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sample_dir = os.path.join(here, "corpus", "sample")
font_dir = os.path.join(here, "corpus", "font")


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def sox(name, *args, seconds="0.02", rate="8000", channels="1"):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, name)
        subprocess.run(["sox", "-n", "-r", rate, "-c", channels, *args, out, "synth", seconds,
                        "sine", "440"], check=True)
        with open(out, "rb") as f:
            write(sample_dir, name, f.read())


def ogg(name, seconds, rate):
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "in.wav")
        out = os.path.join(tmp, name)
        subprocess.run(["sox", "-n", "-r", rate, "-c", "1", "-b", "16", wav, "synth", seconds,
                        "sine", "440"], check=True)
        subprocess.run(["oggenc", "-Q", "-q", "-1", "-o", out, wav], check=True)
        with open(out, "rb") as f:
            write(sample_dir, name, f.read())


def opus(name, seconds, rate):
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "in.wav")
        out = os.path.join(tmp, name)
        subprocess.run(["sox", "-n", "-r", rate, "-c", "2", "-b", "16", wav, "synth", seconds,
                        "sine", "440"], check=True)
        subprocess.run(["opusenc", "--quiet", "--bitrate", "16", wav, out], check=True)
        with open(out, "rb") as f:
            write(sample_dir, name, f.read())


def wav(rate, bits, channels, data, tag=1):
    block = channels * max(bits // 8, 1)
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def voc(blocks):
    return b"Creative Voice File\x1a" + struct.pack("<HHH", 26, 0x010A, 0x1129) + blocks + b"\0"


def voc_block(kind, body, length=None):
    n = len(body) if length is None else length
    return bytes([kind]) + struct.pack("<I", n)[:3] + body


def sounds():
    sox("pcm8.wav", "-b", "8")
    sox("pcm16-stereo.wav", "-b", "16", channels="2", rate="22050")
    sox("pcm24.wav", "-b", "24", seconds="0.01")
    sox("float.wav", "-e", "floating-point", "-b", "32", seconds="0.01")
    sox("alaw.wav", "-e", "a-law")
    sox("ulaw.wav", "-e", "u-law")
    sox("ima-adpcm.wav", "-e", "ima-adpcm", seconds="0.05")
    sox("ms-adpcm.wav", "-e", "ms-adpcm", seconds="0.05")
    sox("pcm16.aiff", "-b", "16")
    sox("pcm8.8svx", "-b", "8")
    sox("pcm8.voc", "-b", "8")
    sox("pcm16-stereo.voc", "-b", "16", channels="2")
    sox("pcm24.aiff", "-b", "24", seconds="0.01")
    sox("pcm32.aiff", "-b", "32", seconds="0.01", channels="2")
    sox("stereo.8svx", "-b", "8", channels="2")
    ogg("tone.ogg", "0.05", "8000")
    ogg("tone-44k.ogg", "0.03", "44100")
    opus("tone.opus", "0.03", "44100")
    # Honest sizes whose conversion to the device's rate overflows the mixer's int.
    write(sample_dir, "one-hertz.wav", wav(1, 8, 1, bytes(range(256)) * 16))
    # A VOC data block shorter than its own header, and one declaring 16 MB in a few bytes.
    write(sample_dir, "short-block.voc", voc(voc_block(1, b"\x9c\x00", length=1)))
    write(sample_dir, "huge-block.voc", voc(voc_block(1, b"\x9c\x00" + bytes(64),
                                                      length=0xFFFFFF)))
    # An AIFF cut in the middle of its sound chunk.
    with open(os.path.join(sample_dir, "pcm16.aiff"), "rb") as f:
        aiff = f.read()
    write(sample_dir, "truncated.aiff", aiff[: len(aiff) // 2])
    # The same AIFF with its sound before its format chunk, behind a chunk of odd length.
    chunks, at = {}, 12
    while at + 8 <= len(aiff):
        n = struct.unpack(">I", aiff[at + 4:at + 8])[0]
        chunks[aiff[at:at + 4]] = aiff[at:at + 8 + n + (n & 1)]
        at += 8 + n + (n & 1)
    body = b"AIFF" + b"ANNO\0\0\0\x03odd\0" + chunks[b"SSND"] + chunks[b"COMM"]
    write(sample_dir, "sound-before-format.aiff", b"FORM" + struct.pack(">I", len(body)) + body)
    write(sample_dir, "stream.flac", b"fLaC\0\0\0\x22" + bytes(34))


def fonts():
    from fontTools import subset

    for name, out, text in [("DejaVuSans.ttf", "sans-subset.ttf", "Abg fi"),
                            ("DejaVuSansMono.ttf", "mono-subset.ttf", "x0|")]:
        src = os.path.join("/usr/share/fonts/truetype/dejavu", name)
        with tempfile.TemporaryDirectory() as tmp:
            dst = os.path.join(tmp, out)
            subset.main([src, "--text=" + text, "--output-file=" + dst, "--no-hinting",
                         "--layout-features=kern,liga", "--name-IDs=1,2"])
            with open(dst, "rb") as f:
                data = f.read()
        write(font_dir, out, data)
        if out == "sans-subset.ttf":
            write(font_dir, "truncated.ttf", data[: len(data) // 2])


if __name__ == "__main__":
    which = sys.argv[1:] or ["sounds", "fonts"]
    if "sounds" in which:
        sounds()
    if "fonts" in which:
        fonts()
