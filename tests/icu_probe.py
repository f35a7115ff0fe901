"""Prints a digest of what an ICU common library answers for every code point, for each ICU function
the module calls: general category, the binary properties it asks about, simple lower-casing, and
root-locale full lower- and upper-casing of all of Unicode as one text (special and contextual
casing included). Usage: icu_probe.py <path of libicuuc> <ICU major version>."""
import ctypes
import hashlib
import sys

lib = ctypes.CDLL(sys.argv[1])
major = sys.argv[2]


def fn(name, restype, *argtypes):
    f = getattr(lib, f"{name}_{major}")
    f.restype, f.argtypes = restype, list(argtypes)
    return f


char_type = fn("u_charType", ctypes.c_int8, ctypes.c_int32)
has_property = fn("u_hasBinaryProperty", ctypes.c_int8, ctypes.c_int32, ctypes.c_int)
is_white_space = fn("u_isUWhiteSpace", ctypes.c_int8, ctypes.c_int32)
to_lower = fn("u_tolower", ctypes.c_int32, ctypes.c_int32)
str_case = {name: fn(name, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32,
                     ctypes.c_char_p, ctypes.POINTER(ctypes.c_int))
            for name in ("u_strToLower", "u_strToUpper")}
ALPHABETIC, CASED, CASE_IGNORABLE = 0, 49, 50

digest = hashlib.sha256()
for cp in range(0x110000):
    digest.update(bytes((char_type(cp) & 0xff, has_property(cp, ALPHABETIC), has_property(cp, CASED),
                         has_property(cp, CASE_IGNORABLE), is_white_space(cp))))
    digest.update(to_lower(cp).to_bytes(4, "little"))
text = "".join(chr(cp) for cp in range(0x110000) if not 0xD800 <= cp < 0xE000).encode("utf-16-le")
source = ctypes.create_string_buffer(text, len(text))
for name, f in str_case.items():
    capacity = 3 * len(text) // 2
    out = ctypes.create_string_buffer(capacity * 2)
    error = ctypes.c_int(0)
    n = f(out, capacity, source, len(text) // 2, b"", ctypes.byref(error))
    assert error.value <= 0, (name, error.value)
    digest.update(out.raw[:2 * n])
print(digest.hexdigest())
