#!/usr/bin/python3
# Writes the oracle fixtures of the descriptor codec and the evaluation tests, made with
# Samba's Python bindings (python3-samba) from SDDL: descriptors.txt (each descriptor
# packed to its self-relative bytes, with the fields Samba reads back) and masks.txt
# (canonical DACLs with a principal's SIDs and the mask of Samba's access check for
# MAXIMUM_ALLOWED). Run once by a developer after a change of the cases; the tests read
# the committed files and need neither Samba nor this script.
#   /usr/bin/python3 src/internal/acl/ntacl/testdata/make_oracles.py
import os
import random

from samba.dcerpc import security
from samba.ndr import ndr_pack
import samba.security as ss

HERE = os.path.dirname(os.path.abspath(__file__))
DOMAIN = security.dom_sid("S-1-5-21-1-2-3")

DESCRIPTORS = [
    ("owner group and one allow", "O:BAG:SYD:(A;OICI;0x1f01ff;;;WD)"),
    ("protected auto-inherited deny", "O:S-1-22-1-1000G:S-1-22-2-100D:PAI(D;;0x2;;;S-1-5-21-1-2-3-1001)"
     "(A;OICI;0x1301bf;;;S-1-5-21-1-2-3-1001)(A;OICIID;0x1200a9;;;WD)"),
    ("inherited entries of every flag", "D:AI(A;OICIID;0x1f01ff;;;BA)(A;OIIOID;0x1200a9;;;WD)(A;CINPID;0x1301bf;;;AU)"
     "(D;OICIIOID;0x40000;;;S-1-5-21-1-2-3-100000001)"),
    ("object entry", "O:SYD:(OA;;0x10;bf967aba-0de6-11d0-a285-00aa003049e2;;AU)(A;;0x1200a9;;;WD)"),
    ("object entry with both guids", "D:(OD;CI;0x20;bf967aba-0de6-11d0-a285-00aa003049e2;"
     "4828cc14-1437-45bc-9b07-ad6f015e5f28;S-1-5-21-1-2-3-1001)"),
    ("a SACL", "O:BAG:BAD:(A;;0x1f01ff;;;BA)S:(AU;SAFA;0x1f01ff;;;WD)"),
    ("no owner", "G:SYD:(A;;0x1200a9;;;S-1-5-32-545)"),
    ("an empty DACL", "O:SYD:"),
    ("an empty protected DACL", "D:P"),
    ("no DACL", "O:BAG:BA"),
    ("twenty entries", "O:SYD:" + "".join("(A;OICI;0x%x;;;S-1-5-21-1-2-3-%d)" % (0x1200a9 | (i << 1), 1000 + i)
                                      for i in range(20))),
]


def ace_text(ace):
    return "%d/%02x/%08x/%s" % (ace.type, ace.flags, ace.access_mask, ace.trustee)


def acl_text(acl):
    if acl is None:
        return "-"
    return "%d:%s" % (acl.revision, ",".join(ace_text(a) for a in acl.aces))


def sid_text(sid):
    return "-" if sid is None else str(sid)


def descriptors():
    lines = ["# name | sddl | bytes | revision | control | owner | group | dacl | sacl",
             "# an ACL is revision:entries, each type/flags/mask/SID; - is absent"]
    for name, sddl in DESCRIPTORS:
        sd = security.descriptor.from_sddl(sddl, DOMAIN)
        lines.append(" | ".join([name, sddl, ndr_pack(sd).hex(), str(sd.revision), "%04x" % sd.type,
                                 sid_text(sd.owner_sid), sid_text(sd.group_sid), acl_text(sd.dacl),
                                 acl_text(sd.sacl)]))
    with open(os.path.join(HERE, "descriptors.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


FLAGS = [("", 0x00), ("OICI", 0x03), ("ID", 0x10), ("OICIID", 0x13), ("OICIIO", 0x0b), ("OIIOID", 0x19),
         ("OI", 0x01), ("CI", 0x02), ("CINP", 0x06)]
MASKS = [0x1f01ff, 0x1301bf, 0x1200a9, 0x1, 0x2, 0x10000, 0x40000, 0x100000, 0x6, 0x20]
USER, GROUP, OTHER = "S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-100000001", "S-1-5-21-1-2-3-1002"
SIDS = [USER, GROUP, "S-1-1-0", OTHER, "S-1-5-32-544"]
PRINCIPALS = [[USER, GROUP, "S-1-1-0"], [USER], [OTHER, "S-1-1-0"]]


def canonical(aces):
    def cls(a):
        deny = a[0] == "D"
        inherited = "ID" in a[1]
        return (2 if inherited else 0) + (0 if deny else 1)
    return sorted(aces, key=cls)  # stable


def masks():
    rng = random.Random(20261219)
    lines = ["# bytes | principal SIDs | mask granted by Samba's access check (MAXIMUM_ALLOWED)",
             "# canonical DACLs; the owner (SYSTEM) is never one of the principal's SIDs"]
    for _ in range(100):
        aces = [(rng.choice("AD"), rng.choice(FLAGS)[0], rng.choice(MASKS), rng.choice(SIDS))
                for _ in range(rng.randrange(0, 12))]
        sddl = "O:SYD:" + "".join("(%s;%s;0x%x;;;%s)" % a for a in canonical(aces))
        sd = security.descriptor.from_sddl(sddl, DOMAIN)
        for sids in PRINCIPALS:
            token = security.token()
            token.sids = [security.dom_sid(s) for s in sids]
            token.num_sids = len(sids)
            granted = ss.access_check(sd, token, security.SEC_FLAG_MAXIMUM_ALLOWED)
            lines.append(" | ".join([ndr_pack(sd).hex(), ",".join(sids), "%08x" % granted]))
    with open(os.path.join(HERE, "masks.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    descriptors()
    masks()
