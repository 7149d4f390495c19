"""Terminal-load answers of the fake payment server: what a real server sends
for the termload requests, in its formats.

CA public keys carry real registered application provider ids (Visa, Mastercard,
American Express, Discover, Interac) and key indexes in the usual ranges. The
moduli are made up here (deterministic, of the usual lengths) since only their
form matters to the service; each checksum is the SHA-1 of RID, key index,
modulus and exponent as the EMV books define it, so a terminal that checks it
accepts the key.
"""

import hashlib


def _modulus(seed, nbytes):
    out = b""
    block = seed.encode()
    while len(out) < nbytes:
        block = hashlib.sha256(block).digest()
        out += block
    m = bytearray(out[:nbytes])
    m[0] |= 0x80  # full length
    m[-1] |= 0x01  # odd
    return m.hex().upper()


def capk(rid, index, nbytes, exponent="03"):
    modulus = _modulus(rid + index, nbytes)
    checksum = hashlib.sha1(bytes.fromhex(rid + index + modulus + exponent)).hexdigest().upper()
    return {"rid": rid, "key_index": index, "modulus": modulus, "exponent": exponent,
            "checksum": checksum}


CAPK_COLUMNS = ["rid", "key_index", "modulus", "exponent", "checksum"]
CAPKS = [
    capk("A000000003", "92", 176),
    capk("A000000003", "94", 248),
    capk("A000000004", "EF", 248),
    capk("A000000025", "C8", 144),
    capk("A000000152", "5C", 176),
    capk("A000000277", "06", 176, "010001"),
]

AID_COLUMNS = ["aid", "description", "aid_version", "partial_matching"]
AIDS = [
    {"aid": "A0000000031010", "description": "VISA CREDIT", "aid_version": "0096",
     "partial_matching": "1"},
    {"aid": "A0000000980840", "description": "US DEBIT", "aid_version": "0096",
     "partial_matching": "0"},
    {"aid": "A0000000041010", "description": "MASTERCARD", "aid_version": "0002",
     "partial_matching": "1"},
    {"aid": "A00000002501", "description": "AMERICAN EXPRESS", "aid_version": "0001",
     "partial_matching": "1"},
    {"aid": "A0000002771010", "description": "INTERAC", "aid_version": "0001",
     "partial_matching": "0"},
]

CARDPARAM_COLUMNS = ["rid_or_aid", "is_contactless", "offline_floor_limit",
                     "threshold_value_biased", "max_percent_biased", "target_percent_random",
                     "tac_default", "tac_deny", "tac_online", "default_ddol", "default_tdol",
                     "ctls_floor_limit", "ctls_nocvm_limit", "termcaps", "pinbypass_allowed"]
CARDPARAMS = [
    {"rid_or_aid": "A000000003", "is_contactless": "0", "offline_floor_limit": "0",
     "threshold_value_biased": "0", "max_percent_biased": "0", "target_percent_random": "0",
     "tac_default": "DC4000A800", "tac_deny": "0010000000", "tac_online": "DC4004F800",
     "default_ddol": "9F3704", "default_tdol": "9F02065F2A029A039C0195059F3704",
     "termcaps": "E0F8C8", "pinbypass_allowed": "0"},
    {"rid_or_aid": "A0000000031010", "is_contactless": "1", "ctls_floor_limit": "0",
     "ctls_nocvm_limit": "5000"},
    {"rid_or_aid": "A000000004", "is_contactless": "0", "tac_default": "FC50BCA000",
     "tac_deny": "0000000000", "tac_online": "FC50BCF800", "default_ddol": "9F3704"},
]

TERMPARAMS = {"countrycode": "0840", "currencycode": "0840", "currencyexp": "2",
              "termcaps": "E0F8C8", "addltermcaps": "F000F0A001", "termtype": "22",
              "loa_id": "LOA-1"}

# Hexadecimal, as the server makes them: an RBA terminal keeps only the hex
# characters at the front of the identifier it stores.
LOADID = "20261219A1"
INTERACKEYS = {"tpk": "8D4C1A2B3C4D5E6F708192A3B4C5D6E7", "tak": "1F2E3D4C5B6A79880716253443526170"}
E2EKEYS = {"keyblock": "B0096P0TE00N0000" + "A1B2C3D4" * 8}

# Variants a test picks with the rules' "termload_variant": each replaces
# some of the answers above and keeps the rest.
VARIANTS = {
    # A contactless value that is no hexadecimal text but markup, as a
    # broken or hostile server could send it.
    "markup": {
        "cardparams": [CARDPARAMS[0],
                       dict(CARDPARAMS[1], tac_deny='00</node><node tag="0x9F33">FF'),
                       CARDPARAMS[2]],
    },
}


def answers(variant=""):
    """Every terminal-load answer of a variant ("" the plain fixtures), by item:
    rows for capks, aidlist and cardparams, pairs for the others."""
    out = {"capks": CAPKS, "aidlist": AIDS, "cardparams": CARDPARAMS, "loadid": {"id": LOADID},
           "termparams": TERMPARAMS, "interackeys": INTERACKEYS, "e2ekeys": E2EKEYS}
    out.update(VARIANTS[variant] if variant else {})
    return out
