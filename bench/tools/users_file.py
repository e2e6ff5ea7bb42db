#!/usr/bin/env python3
# Writes a users file of N users (u0 .. uN-1) to standard output, each with the
# digest of TOKEN, with users-only on.
# Usage: users_file.py N TOKEN
import hashlib
import sys

n, token = int(sys.argv[1]), sys.argv[2]
digest = hashlib.sha256(token.encode()).hexdigest()
out = sys.stdout
out.write('{\n  "usersOnly": true,\n  "users": {\n')
for i in range(n):
    out.write('    "u%d": {"tokenSha256":"%s","disabled":false,"expiry":"","ports":"","domains":[],'
              '"subdomains":[],"note":""}%s\n' % (i, digest, "," if i + 1 < n else ""))
out.write('  }\n}\n')
