#!/usr/bin/env python3
# make_gltf_seeds.py: writes the small glTF and GLB seeds of tests/fuzz/corpus/gltf and
# corpus/glb (the glb target takes the chunk stream after the 12-byte header), with the
# standard library only. Rerun it to regenerate them.
import base64
import json
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(folder, name, data):
    os.makedirs(os.path.join(here, 'corpus', folder), exist_ok=True)
    with open(os.path.join(here, 'corpus', folder, name), 'wb') as f:
        f.write(data)


def f32(*v):
    return struct.pack('<%df' % len(v), *v)


class Doc:
    def __init__(self):
        self.bin = b''
        self.j = {'asset': {'version': '2.0'}, 'bufferViews': [], 'accessors': []}

    def acc(self, data, ctype, typ, count, **extra):
        while len(self.bin) % 4:
            self.bin += b'\0'
        self.j['bufferViews'].append({'buffer': 0, 'byteOffset': len(self.bin),
                                      'byteLength': len(data)})
        self.bin += data
        a = {'bufferView': len(self.j['bufferViews']) - 1, 'componentType': ctype,
             'type': typ, 'count': count}
        a.update(extra)
        self.j['accessors'].append(a)
        return len(self.j['accessors']) - 1

    def gltf(self):
        j = dict(self.j)
        j['buffers'] = [{'byteLength': len(self.bin), 'uri':
                         'data:application/octet-stream;base64,' +
                         base64.b64encode(self.bin).decode()}]
        return json.dumps(j).encode()

    def glb_chunks(self):
        j = dict(self.j)
        j['buffers'] = [{'byteLength': len(self.bin)}]
        text = json.dumps(j).encode()
        text += b' ' * (-len(text) % 4)
        binary = self.bin + b'\0' * (-len(self.bin) % 4)
        return (struct.pack('<II', len(text), 0x4E4F534A) + text +
                struct.pack('<II', len(binary), 0x004E4942) + binary)

    def glb(self):
        chunks = self.glb_chunks()
        return b'glTF' + struct.pack('<II', 2, 12 + len(chunks)) + chunks


def triangle(d, **attrs):
    pos = d.acc(f32(0, 0, 0, 1, 0, 0, 0, 1, 0), 5126, 'VEC3', 3, min=[0, 0, 0], max=[1, 1, 0])
    a = {'POSITION': pos}
    a.update(attrs)
    return a


def textured():
    d = Doc()
    nrm = d.acc(f32(0, 0, 1) * 3, 5126, 'VEC3', 3)
    uv = d.acc(bytes([0, 0, 255, 0, 0, 255]), 5121, 'VEC2', 3, normalized=True)
    col = d.acc(f32(1, 0, 0, 1) * 3, 5126, 'VEC4', 3)
    idx = d.acc(struct.pack('<3H', 0, 1, 2), 5123, 'SCALAR', 3)
    d.j['meshes'] = [{'name': 'tri', 'primitives': [
        {'attributes': triangle(d, NORMAL=nrm, TEXCOORD_0=uv, COLOR_0=col), 'indices': idx,
         'material': 0}]}]
    d.j['materials'] = [{'pbrMetallicRoughness': {'baseColorFactor': [1, 0.5, 0.25, 1],
                                                  'baseColorTexture': {'index': 0},
                                                  'metallicRoughnessTexture': {'index': 0}},
                         'occlusionTexture': {'index': 0, 'strength': 0.5},
                         'alphaMode': 'MASK', 'doubleSided': True,
                         'emissiveFactor': [0.5, 0.5, 0.5],
                         'extensions': {'KHR_materials_emissive_strength':
                                        {'emissiveStrength': 2}}}]
    d.j['textures'] = [{'source': 0}]
    # A 1x1 PGM decodes without any PNG machinery.
    d.j['images'] = [{'uri': 'data:image/x-portable-graymap;base64,' +
                      base64.b64encode(b'P5 1 1 255\n\x80').decode()}]
    d.j['nodes'] = [{'mesh': 0, 'children': [1]},
                    {'mesh': 0, 'matrix': [-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1]}]
    d.j['scenes'] = [{'nodes': [0]}]
    d.j['scene'] = 0
    return d


def skinned():
    d = Doc()
    joints = d.acc(bytes([0, 1, 0, 0]) * 3, 5121, 'VEC4', 3)
    weights = d.acc(f32(0.5, 0.5, 0, 0) * 3, 5126, 'VEC4', 3)
    ibm = d.acc(f32(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1) * 2, 5126, 'MAT4', 2)
    t = d.acc(f32(0, 1, 2), 5126, 'SCALAR', 3)
    tr = d.acc(f32(0, 0, 0, 1, 0, 0, 0, 1, 0), 5126, 'VEC3', 3)
    rot = d.acc(f32(0, 0, 0, 1, 0, 0, 0.7071, 0.7071, 0, 0, 1, 0), 5126, 'VEC4', 3)
    cub = d.acc(f32(*([0.0] * 27)), 5126, 'VEC3', 9)
    d.j['meshes'] = [{'primitives': [{'attributes': triangle(d, JOINTS_0=joints,
                                                             WEIGHTS_0=weights)}]}]
    d.j['skins'] = [{'joints': [1, 2], 'inverseBindMatrices': ibm}]
    d.j['nodes'] = [{'mesh': 0, 'skin': 0}, {'children': [2], 'translation': [0, 1, 0]},
                    {'rotation': [0, 0, 0, 1], 'scale': [1, 2, 1]}]
    d.j['animations'] = [{'samplers': [{'input': t, 'output': tr},
                                       {'input': t, 'output': rot, 'interpolation': 'STEP'},
                                       {'input': t, 'output': cub,
                                        'interpolation': 'CUBICSPLINE'}],
                          'channels': [{'sampler': 0, 'target': {'node': 1, 'path': 'translation'}},
                                       {'sampler': 1, 'target': {'node': 2, 'path': 'rotation'}},
                                       {'sampler': 2, 'target': {'node': 2, 'path': 'scale'}},
                                       {'sampler': 0, 'target': {'node': 2, 'path': 'weights'}}]}]
    return d


for name, doc in (('textured', textured()), ('skinned', skinned())):
    write('gltf', name + '.gltf', doc.gltf())
    write('gltf', name + '.glb', doc.glb())
    write('glb', name + '.chunks', doc.glb_chunks())
