// Prints the gzip-compressed size of each built script.
import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const assets = fileURLToPath(new URL("../../dist/assets", import.meta.url));
for (const name of readdirSync(assets).filter((n) => n.endsWith(".js")).sort()) {
  const bytes = readFileSync(`${assets}/${name}`);
  console.log(`${name.padEnd(36)} ${(gzipSync(bytes, { level: 9 }).length / 1024).toFixed(1).padStart(7)} KB gzip`);
}
