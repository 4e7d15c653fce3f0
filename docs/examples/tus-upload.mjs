// A resumable upload with tus-js-client, the way a web page or a phone app sends a file.
//   node docs/examples/tus-upload.mjs <endpoint> <user id> <file> [key=value ...]
// The key=value pairs are the upload's metadata (filename, dir, shared-drive,
// modify-time, ...); the client base64-encodes them. Prints the upload's address when
// every byte is kept, and exits 1 with the server's answer when the upload fails.
import { readFileSync, statSync } from "node:fs";
import { basename } from "node:path";
import * as tus from "tus-js-client";

const [endpoint, userId, file, ...pairs] = process.argv.slice(2);
if (!endpoint || !userId || !file) {
  console.error("usage: node tus-upload.mjs <endpoint> <user id> <file> [key=value ...]");
  process.exit(2);
}
const metadata = { filename: basename(file) };
for (const p of pairs) {
  const eq = p.indexOf("=");
  if (eq <= 0) {
    console.error(`not key=value: ${p}`);
    process.exit(2);
  }
  metadata[p.slice(0, eq)] = p.slice(eq + 1);
}

const bytes = readFileSync(file);
const upload = new tus.Upload(bytes, {
  endpoint,
  headers: { "X-UserId": userId },
  metadata,
  uploadSize: statSync(file).size,
  // Small chunks, so that even a small file goes in several PATCH requests.
  chunkSize: 256 * 1024,
  retryDelays: [0, 1000, 3000],
  onError: (e) => {
    console.error(`upload failed: ${e.message}`);
    process.exit(1);
  },
  onSuccess: () => {
    console.log(upload.url);
  },
});
upload.start();
