#!/usr/bin/env python3
"""A fake instance metadata service (session-token flavour) for tests.

  python3 fake_imds.py --region REGION --access-key ID --secret-key KEY
                       --session-token TOKEN --expiration 2024-01-02T16:30:00Z

PUT /latest/api/token with the header X-aws-ec2-metadata-token-ttl-seconds
gives a token; every GET must carry it in X-aws-ec2-metadata-token, or it is
refused with 401, as a host that requires tokens does. Serves the region under
/latest/meta-data/placement/region and one role, "test-role", under
/latest/meta-data/iam/security-credentials/. Prints "PORT <n>" first; ends on
SIGTERM.
"""

import argparse
import http.server
import json
import secrets
import signal
import sys

ROLE = "test-role"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--region", required=True)
    p.add_argument("--access-key", required=True)
    p.add_argument("--secret-key", required=True)
    p.add_argument("--session-token", required=True)
    p.add_argument("--expiration", required=True)
    args = p.parse_args()
    tokens = set()

    class Handler(http.server.BaseHTTPRequestHandler):
        def reply(self, status, body, ctype="text/plain"):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_PUT(self):
            ttl = self.headers.get("X-aws-ec2-metadata-token-ttl-seconds", "")
            if self.path != "/latest/api/token":
                return self.reply(404, "Not Found")
            if not ttl.isdigit() or not 1 <= int(ttl) <= 21600:
                return self.reply(400, "Bad Request")
            token = secrets.token_hex(16)
            tokens.add(token)
            self.reply(200, token)

        def do_GET(self):
            if self.headers.get("X-aws-ec2-metadata-token") not in tokens:
                return self.reply(401, "Unauthorized")
            base = "/latest/meta-data/iam/security-credentials/"
            if self.path == "/latest/meta-data/placement/region":
                return self.reply(200, args.region)
            if self.path == base:
                return self.reply(200, ROLE)
            if self.path == base + ROLE:
                creds = {
                    "Code": "Success",
                    "LastUpdated": "2024-01-02T15:00:00Z",
                    "Type": "AWS-HMAC",
                    "AccessKeyId": args.access_key,
                    "SecretAccessKey": args.secret_key,
                    "Token": args.session_token,
                    "Expiration": args.expiration,
                }
                return self.reply(200, json.dumps(creds), "application/json")
            self.reply(404, "Not Found")

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
