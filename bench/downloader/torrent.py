#!/usr/bin/env python3
"""Small torrent-file helper of run.sh.
torrent.py infohash FILE            prints the v1 info-hash in hex
torrent.py tweak SRC OUT [ANNOUNCE] [WEBSEED]
    writes SRC's info dictionary (so the same info-hash) with only the given announce URL and
    web seed (url-list); an empty argument leaves that key out."""
import hashlib
import sys


def decode(b, i):
    c = b[i:i + 1]
    if c == b'i':
        e = b.index(b'e', i)
        return int(b[i + 1:e]), e + 1
    if c == b'l':
        i += 1
        out = []
        while b[i:i + 1] != b'e':
            v, i = decode(b, i)
            out.append(v)
        return out, i + 1
    if c == b'd':
        i += 1
        out = {}
        while b[i:i + 1] != b'e':
            k, i = decode(b, i)
            start = i
            v, i = decode(b, i)
            out[k] = v
            if k == b'info':
                out[b'\0info-bytes'] = b[start:i]
        return out, i + 1
    colon = b.index(b':', i)
    n = int(b[i:colon])
    return b[colon + 1:colon + 1 + n], colon + 1 + n


def encode(v):
    if isinstance(v, int):
        return b'i%de' % v
    if isinstance(v, bytes):
        return b'%d:%s' % (len(v), v)
    if isinstance(v, list):
        return b'l' + b''.join(encode(x) for x in v) + b'e'
    return b'd' + b''.join(encode(k) + (v[k] if k == b'info' else encode(v[k])) for k in sorted(v)) + b'e'


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ('infohash', 'tweak'):
        sys.stderr.write(__doc__)
        return 2
    t, _ = decode(open(sys.argv[2], 'rb').read(), 0)
    raw = t[b'\0info-bytes']
    if sys.argv[1] == 'infohash':
        print(hashlib.sha1(raw).hexdigest())
        return 0
    out = {b'info': raw}  # the info dictionary byte for byte
    if len(sys.argv) > 4 and sys.argv[4]:
        out[b'announce'] = sys.argv[4].encode()
    if len(sys.argv) > 5 and sys.argv[5]:
        out[b'url-list'] = [sys.argv[5].encode()]
    open(sys.argv[3], 'wb').write(encode(out))
    return 0


if __name__ == '__main__':
    sys.exit(main())
