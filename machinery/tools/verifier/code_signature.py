"""A Mach-O file's ad-hoc code signature, read and recomputed."""
import hashlib
import struct

from .macho_commands import LC_CODE_SIGNATURE


def check_hashes(data, commands, report):
    """arm64 macOS kills a process that maps a page whose hash differs from
    its code signature's: recompute every page hash of the CodeDirectory (and
    of the blobs its special slots name) and compare. Any edit of the file
    after the linker signed it shows here."""
    signature = [struct.unpack_from("<II", body, 8) for cmd, _, body in commands if cmd == LC_CODE_SIGNATURE]
    if not signature:
        report.check(False, "code signature", "no LC_CODE_SIGNATURE")
        return
    dataoff, datasize = signature[0]
    blob = data[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    index = dict(struct.unpack_from(">II", blob, 12 + 8 * i) for i in range(count)) if magic == 0xFADE0CC0 else {}
    if 0 not in index or struct.unpack_from(">I", blob, index[0])[0] != 0xFADE0C02:
        report.check(False, "code signature", f"no CodeDirectory in the signature blob (magic {magic:#x})")
        return
    at = index[0]
    (_, _, version, flags, hash_offset, _, special_slots, code_slots, code_limit, hash_size, hash_type,
     _, page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", blob, at)
    if version >= 0x20300 and code_limit == 0:
        code_limit = struct.unpack_from(">Q", blob, at + 56)[0]
    algorithm = {1: "sha1", 2: "sha256", 3: "sha256", 4: "sha384"}.get(hash_type)
    if algorithm is None:
        report.check(False, "code signature", f"hash type {hash_type} unknown")
        return
    page = 1 << page_shift if page_shift else code_limit

    def stored(slot):  # slot >= 0: a page; slot < 0: a special slot
        start = at + hash_offset + slot * hash_size
        return blob[start:start + hash_size]

    bad = [i for i in range(code_slots) if hashlib.new(
        algorithm, data[i * page:min((i + 1) * page, code_limit)]).digest()[:hash_size] != stored(i)]
    # Special slot -k holds the hash of the blob of type k, where the file has it.
    for kind, offset in index.items():
        if 0 < kind <= special_slots:
            length = struct.unpack_from(">I", blob, offset + 4)[0]
            if hashlib.new(algorithm, blob[offset:offset + length]).digest()[:hash_size] != stored(-kind):
                bad.append(f"special slot -{kind}")
    covers = code_limit == dataoff and code_slots == -(-code_limit // page)
    report.check(not bad and covers, "code signature",
                 f"{'ad-hoc' if flags & 0x2 else 'not ad-hoc'}, {algorithm}, {code_slots} pages of {page} bytes "
                 f"up to {code_limit:#x} (the signature at {dataoff:#x}): " +
                 (f"hashes differ for {', '.join(map(str, bad[:8]))}" if bad else "every hash matches"))
