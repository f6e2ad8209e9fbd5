// Checks that a front-end build is exactly what the desktop host embeds (the
// entry page, one script, one style sheet) and prints each file's size raw
// and as the host stores it (one Brotli stream, 22-bit window).
//   node scripts/check-dist.mjs <dist folder>
import { readFileSync, readdirSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const root = process.argv[2];
if (!root) {
  console.error("usage: check-dist.mjs <dist folder>");
  process.exit(2);
}

const files = [];
const walk = (dir) => {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) walk(path);
    else files.push(relative(root, path).split(sep).join("/"));
  }
};
walk(root);
files.sort();

const scripts = files.filter((file) => /^assets\/[^/]+\.js$/.test(file));
const sheets = files.filter((file) => /^assets\/[^/]+\.css$/.test(file));
if (!files.includes("index.html") || scripts.length !== 1 || sheets.length !== 1 || files.length !== 3) {
  console.error(`check-dist: ${root} must hold index.html, one script and one style sheet; it holds: ${files.join(", ")}`);
  process.exit(1);
}

const page = readFileSync(join(root, "index.html"), "utf8");
for (const asset of [...scripts, ...sheets]) {
  if (!page.includes(`"/${asset}"`)) {
    console.error(`check-dist: index.html does not refer to /${asset}`);
    process.exit(1);
  }
}

let raw = 0;
let stored = 0;
for (const file of files) {
  const bytes = readFileSync(join(root, file));
  const compressed = brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_LGWIN]: 22,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
  raw += bytes.length;
  stored += compressed.length;
  console.log(`front end: /${file} ${bytes.length} bytes, ${compressed.length} as Brotli`);
}
console.log(`front end: ${raw} bytes in all, ${stored} as Brotli`);
