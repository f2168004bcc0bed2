#!/usr/bin/env node
// A fake parameter store for tests. It answers GetParametersByPath over plain
// HTTP on 127.0.0.1 and checks the SigV4 signature of every request with AWS's
// own signer, recomputed from the request and the one set of credentials it
// knows. A request it cannot verify is refused the way the real store refuses
// it: HTTP 400 and a JSON body {"__type": ..., "message": ...}.
//
//   node fake_ssm.js --params FILE --access-key ID --secret-key KEY
//                    [--session-token TOKEN] [--region us-east-1]
//                    [--page-size N] [--empty-pages] [--empty-final-token]
//                    [--loop-token] [--fail-from N]
//
// FILE holds a JSON array of {"Name", "Value", "Type"} ("Type" is "String" or
// "SecureString"; a SecureString value comes back as cipher text unless the
// request asks for decryption). Paging: at most --page-size parameters a page;
// --empty-pages puts an empty page (with a NextToken) before every page that has
// parameters, as the real store sometimes does; --empty-final-token ends with
// "NextToken": "" instead of leaving it out; --loop-token ends with the
// NextToken the first page gave instead, so that the pages go round in a
// circle (a broken store's endless paging). --fail-from N makes request N
// (counting from 1) and every later one fail with HTTP 500.
//
// Prints "PORT <n>" as its first line of standard output; ends on SIGTERM.
"use strict";

const fs = require("fs");
const http = require("http");
const { SignatureV4 } = require("@smithy/signature-v4");
const { Hash } = require("@smithy/hash-node");

function parseArgs(argv) {
  const o = {
    params: null,
    accessKey: null,
    secretKey: null,
    sessionToken: "",
    region: "us-east-1",
    pageSize: 10,
    emptyPages: false,
    emptyFinalToken: false,
    loopToken: false,
    failFrom: 0,
  };
  const flags = {
    "--params": (v) => (o.params = v),
    "--access-key": (v) => (o.accessKey = v),
    "--secret-key": (v) => (o.secretKey = v),
    "--session-token": (v) => (o.sessionToken = v),
    "--region": (v) => (o.region = v),
    "--page-size": (v) => (o.pageSize = Number(v)),
    "--fail-from": (v) => (o.failFrom = Number(v)),
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--empty-pages") o.emptyPages = true;
    else if (a === "--empty-final-token") o.emptyFinalToken = true;
    else if (a === "--loop-token") o.loopToken = true;
    else if (flags[a] && i + 1 < argv.length) flags[a](argv[++i]);
    else throw new Error(`bad argument: ${a}`);
  }
  if (!o.params || !o.accessKey || !o.secretKey) {
    throw new Error("--params, --access-key and --secret-key are required");
  }
  if (!(o.pageSize >= 1)) throw new Error("--page-size must be at least 1");
  return o;
}

class StoreError extends Error {
  constructor(status, type, message) {
    super(message);
    this.status = status;
    this.type = type;
  }
}

// "20240102T153000Z" as a Date, or null.
function parseAmzDate(s) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(s || "");
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// "AWS4-HMAC-SHA256 Credential=ID/DATE/REGION/SERVICE/aws4_request,
// SignedHeaders=a;b, Signature=HEX" in parts, or null.
function parseAuthorization(s) {
  const m =
    /^AWS4-HMAC-SHA256 Credential=([^/,\s]+)\/(\d{8})\/([^/,\s]+)\/([^/,\s]+)\/aws4_request,\s*SignedHeaders=([a-z0-9;-]+),\s*Signature=([0-9a-f]{64})$/.exec(
      s || "",
    );
  if (!m) return null;
  return {
    accessKey: m[1],
    date: m[2],
    region: m[3],
    service: m[4],
    signedHeaders: m[5].split(";"),
    signature: m[6],
  };
}

async function verifySignature(opts, req, body) {
  const auth = parseAuthorization(req.headers["authorization"]);
  if (!auth) {
    throw new StoreError(400, "MissingAuthenticationTokenException", "Missing Authentication Token");
  }
  if (auth.accessKey !== opts.accessKey) {
    throw new StoreError(400, "UnrecognizedClientException",
                         "The security token included in the request is invalid.");
  }
  const token = req.headers["x-amz-security-token"] || "";
  if (token !== opts.sessionToken) {
    throw new StoreError(400, "UnrecognizedClientException",
                         "The security token included in the request is invalid.");
  }
  const date = parseAmzDate(req.headers["x-amz-date"]);
  if (!date) {
    throw new StoreError(400, "IncompleteSignatureException",
                         "Authorization header requires existence of a valid X-Amz-Date header.");
  }
  if (auth.date !== req.headers["x-amz-date"].slice(0, 8) || auth.region !== opts.region ||
      auth.service !== "ssm") {
    throw new StoreError(400, "InvalidSignatureException",
                         `Credential should be scoped to ${req.headers["x-amz-date"].slice(0, 8)}/` +
                             `${opts.region}/ssm, not ${auth.date}/${auth.region}/${auth.service}.`);
  }
  const required = ["content-type", "host", "x-amz-date", "x-amz-target"];
  if (opts.sessionToken) required.push("x-amz-security-token");
  for (const h of required) {
    if (!auth.signedHeaders.includes(h)) {
      throw new StoreError(400, "InvalidSignatureException", `Header ${h} is not signed.`);
    }
  }

  const headers = {};
  for (const h of auth.signedHeaders) {
    if (req.headers[h] === undefined) {
      throw new StoreError(400, "InvalidSignatureException", `Signed header ${h} is missing.`);
    }
    headers[h] = req.headers[h];
  }
  const url = new URL(req.url, "http://" + req.headers["host"]);
  const query = {};
  for (const [k, v] of url.searchParams) query[k] = v;
  const signer = new SignatureV4({
    credentials: {
      accessKeyId: opts.accessKey,
      secretAccessKey: opts.secretKey,
      sessionToken: opts.sessionToken || undefined,
    },
    region: opts.region,
    service: "ssm",
    sha256: Hash.bind(null, "sha256"),
    applyChecksum: false,
  });
  const signed = await signer.sign(
    {
      method: req.method,
      protocol: "http:",
      hostname: url.hostname,
      port: url.port ? Number(url.port) : undefined,
      path: url.pathname,
      query,
      headers,
      body,
    },
    { signingDate: date, signableHeaders: new Set(auth.signedHeaders) },
  );
  const want = /Signature=([0-9a-f]{64})$/.exec(signed.headers["authorization"])[1];
  if (want !== auth.signature) {
    // Like the real store, tell what was expected: the canonical headers show
    // the session token, and the signature sent is echoed. A client must keep
    // both out of the errors it reports.
    const canonical = auth.signedHeaders.map((h) => `${h}:${headers[h]}`).join("\n");
    throw new StoreError(400, "InvalidSignatureException",
                         "The request signature we calculated does not match the signature you " +
                             "provided. Check your AWS Secret Access Key and signing method.\n\n" +
                             `The canonical headers for this request should have been\n'${canonical}'\n\n` +
                             `Provided signature: ${auth.signature}`);
  }
}

function encodeToken(t) {
  return Buffer.from(JSON.stringify(t)).toString("base64");
}

function decodeToken(s) {
  try {
    const t = JSON.parse(Buffer.from(s, "base64").toString());
    if (Number.isInteger(t.offset) && t.offset >= 0 && typeof t.path === "string") return t;
  } catch (e) {
    // falls through
  }
  throw new StoreError(400, "ValidationException", "The specified token is not valid.");
}

function getParametersByPath(opts, params, input) {
  const path = input.Path;
  if (typeof path !== "string" || !path.startsWith("/")) {
    throw new StoreError(400, "ValidationException",
                         "The parameter doesn't meet the parameter name requirements.");
  }
  const prefix = path.endsWith("/") ? path : path + "/";
  const matching = params.filter((p) => {
    if (!p.Name.startsWith(prefix) || p.Name.length === prefix.length) return false;
    return input.Recursive === true || !p.Name.slice(prefix.length).includes("/");
  });

  let token = { path, offset: 0, emptied: false };
  if (input.NextToken !== undefined && input.NextToken !== null) {
    token = decodeToken(String(input.NextToken));
    if (token.path !== path) {
      throw new StoreError(400, "ValidationException", "The specified token is not valid.");
    }
  }
  if (opts.emptyPages && !token.emptied && token.offset < matching.length) {
    return { Parameters: [], NextToken: encodeToken({ ...token, emptied: true }) };
  }
  const size = Math.min(opts.pageSize, Number(input.MaxResults) || opts.pageSize);
  const page = matching.slice(token.offset, token.offset + size);
  const out = {
    Parameters: page.map((p, i) => ({
      ARN: `arn:aws:ssm:${opts.region}:123456789012:parameter${p.Name}`,
      DataType: "text",
      LastModifiedDate: 1704209400.123,
      Name: p.Name,
      Type: p.Type || "String",
      Value: p.Type === "SecureString" && input.WithDecryption !== true
                 ? "AQICAH" + Buffer.from(p.Value).toString("base64")
                 : p.Value,
      Version: i + 1,
    })),
  };
  const next = token.offset + page.length;
  if (next < matching.length) {
    out.NextToken = encodeToken({ path, offset: next, emptied: false });
  } else if (opts.loopToken) {
    out.NextToken = encodeToken({ path, offset: Math.min(size, matching.length), emptied: false });
  } else if (opts.emptyFinalToken) {
    out.NextToken = "";
  }
  return out;
}

async function handle(opts, params, state, req, body) {
  await verifySignature(opts, req, body);
  if (req.method !== "POST" || new URL(req.url, "http://x").pathname !== "/") {
    throw new StoreError(404, "UnknownOperationException", "Unknown operation.");
  }
  if (req.headers["x-amz-target"] !== "AmazonSSM.GetParametersByPath") {
    throw new StoreError(400, "UnknownOperationException", "Unknown operation.");
  }
  if (req.headers["content-type"] !== "application/x-amz-json-1.1") {
    throw new StoreError(400, "SerializationException", "Unexpected content type.");
  }
  state.requests++;
  if (opts.failFrom > 0 && state.requests >= opts.failFrom) {
    throw new StoreError(500, "InternalServerError", "The store is failing on purpose.");
  }
  let input;
  try {
    input = JSON.parse(body.toString("utf8"));
  } catch (e) {
    throw new StoreError(400, "SerializationException", "Malformed request body.");
  }
  return getParametersByPath(opts, params, input);
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const params = JSON.parse(fs.readFileSync(opts.params, "utf8"));
  const state = { requests: 0 };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const reply = (status, obj) => {
        const text = JSON.stringify(obj);
        res.writeHead(status, {
          "Content-Type": "application/x-amz-json-1.1",
          "Content-Length": Buffer.byteLength(text),
          "x-amzn-RequestId": "00000000-0000-0000-0000-000000000000",
        });
        res.end(text);
      };
      handle(opts, params, state, req, Buffer.concat(chunks))
          .then((out) => reply(200, out))
          .catch((e) => {
            if (e instanceof StoreError) {
              reply(e.status, { __type: e.type, message: e.message });
            } else {
              reply(500, { __type: "InternalServerError", message: String(e) });
            }
          });
    });
  });
  server.listen(0, "127.0.0.1", () => {
    fs.writeSync(1, `PORT ${server.address().port}\n`);
  });
  process.on("SIGTERM", () => {
    server.close();
    process.exit(0);
  });
}

main();
