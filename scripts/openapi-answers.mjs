#!/usr/bin/env node
// Checks answers of the daemon against docs/openapi.json with a standard JSON Schema
// validator (Ajv, JSON Schema 2020-12 as OpenAPI 3.1 uses it):
//
//   node scripts/openapi-answers.mjs ANSWERS.json [DOCUMENT]
//
// ANSWERS.json is a list of {"name", "method", "operation" (the document's path),
// "status", "contentType", "body"} (the body as text). Each answer's status must be one its
// operation documents (the code, its range "4XX" or "default"), its media type one that
// answer documents, and a JSON body must fit the schema documented for it. Prints one line
// per answer that does not fit and exits 1 when there is one; 0 when all fit.
//
// Ajv comes from docs/examples' npm packages (scripts/setup installs them from the lock file).
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = dirname(dirname(fileURLToPath(import.meta.url)));
const require = createRequire(join(root, "docs", "examples", "package.json"));
const Ajv2020 = require("ajv/dist/2020").default;
const addFormats = require("ajv-formats").default;

const [answersPath, docPath = join(root, "docs", "openapi.json")] = process.argv.slice(2);
if (!answersPath) {
  console.error("usage: node scripts/openapi-answers.mjs ANSWERS.json [DOCUMENT]");
  process.exit(2);
}
const doc = JSON.parse(readFileSync(docPath, "utf8"));
const answers = JSON.parse(readFileSync(answersPath, "utf8"));

// OpenAPI's own words in a schema ("example", "discriminator", "xml", "externalDocs") are
// annotations; every other unknown word is a fault of the document.
const ajv = new Ajv2020({ allErrors: false, strict: true, strictTypes: false, strictRequired: false, validateFormats: true });
ajv.addVocabulary(["example", "discriminator", "xml", "externalDocs"]);
addFormats(ajv);
const int = (bits) => ({ type: "number", validate: (n) => Number.isInteger(n) && n >= -(2 ** (bits - 1)) && n < 2 ** (bits - 1) });
ajv.addFormat("int32", int(32));
ajv.addFormat("int64", { type: "number", validate: (n) => Number.isInteger(n) });
ajv.addFormat("binary", true);
// The document's schemas as one schema resource whose $defs they are; a "$ref" into
// "#/components/schemas/" points there.
const DOC_ID = "tavix:openapi";
const SCHEMAS = "#/components/schemas/";
function rewrite(v, id) {
  if (Array.isArray(v)) return v.map((x) => rewrite(x, id));
  if (v && typeof v === "object") {
    const out = {};
    for (const [k, x] of Object.entries(v)) {
      out[k] = k === "$ref" && typeof x === "string" && x.startsWith(SCHEMAS) ? id + "#/$defs/" + x.slice(SCHEMAS.length) : rewrite(x, id);
    }
    return out;
  }
  return v;
}
ajv.addSchema({ $id: DOC_ID, $defs: rewrite(doc.components?.schemas ?? {}, "") });

const compiled = new Map();
function validatorFor(key, schema) {
  if (!compiled.has(key)) compiled.set(key, ajv.compile(rewrite(schema, DOC_ID)));
  return compiled.get(key);
}

function resolve(obj, kind) {
  if (obj && typeof obj.$ref === "string") {
    const name = obj.$ref.slice(obj.$ref.lastIndexOf("/") + 1);
    return { value: doc.components[kind][name], parts: ["components", kind, name] };
  }
  return { value: obj, parts: null };
}

// The documented media type that covers `type`: itself, "type/*" or "*/*".
function mediaFor(content, type) {
  if (type in content) return type;
  const major = type.split("/")[0] + "/*";
  if (major in content) return major;
  if ("*/*" in content) return "*/*";
  return null;
}

const isJSON = (media) => media === "application/json" || /\+json$/.test(media);

const misfits = [];
for (const a of answers) {
  const where = `${a.name}: ${a.method} ${a.operation} → ${a.status}`;
  const method = a.method.toLowerCase();
  const op = doc.paths?.[a.operation]?.[method];
  if (!op) {
    misfits.push(`${where}: the document has no such operation`);
    continue;
  }
  const responses = op.responses ?? {};
  const code = String(a.status);
  const key = [code, `${code[0]}XX`, "default"].find((k) => k in responses);
  if (!key) {
    misfits.push(`${where}: the status is not documented (documented: ${Object.keys(responses).join(", ")})`);
    continue;
  }
  let { value: response, parts: responseParts } = resolve(responses[key], "responses");
  if (!responseParts) responseParts = ["paths", a.operation, method, "responses", key];
  const body = a.body ?? "";
  const content = response.content;
  if (method === "head") continue;
  // An answer without a body has no media type to check.
  if (body === "") continue;
  if (!content) {
    misfits.push(`${where}: the answer has a body (${a.contentType}) where the document says none: ${body.slice(0, 200)}`);
    continue;
  }
  const type = (a.contentType ?? "").split(";")[0].trim().toLowerCase();
  const media = mediaFor(content, type);
  if (!media) {
    misfits.push(`${where}: the media type ${JSON.stringify(type)} is not documented (documented: ${Object.keys(content).join(", ")})`);
    continue;
  }
  if (!isJSON(type) || !content[media].schema) continue;
  let value;
  try {
    value = JSON.parse(body);
  } catch {
    misfits.push(`${where}: the answer says ${type} and is not JSON: ${body.slice(0, 200)}`);
    continue;
  }
  const validate = validatorFor([...responseParts, "content", media].join("\u0000"), content[media].schema);
  if (!validate(value)) {
    const e = validate.errors[0];
    misfits.push(`${where}: ${e.instancePath || "/"} ${e.message} (${e.schemaPath}); answer: ${body.slice(0, 300)}`);
  }
}
for (const m of misfits) console.log(m);
console.log(`${answers.length - misfits.length} answers fit the document, ${misfits.length} do not`);
process.exit(misfits.length ? 1 : 0);
