#!/usr/bin/env node
// Builds the page's utility stylesheet with the Tailwind CSS compiler (pinned in package.json) and
// wraps it in the small script served as /vendor/tailwindcss.js. Tailwind 3.4.17 is published only
// as a compiler, so the classes are generated here, at build time, from the document and the
// scripts, with the theme read from static/theme.config.js (the same file the page loads).
//
//   node scripts/gen_page_styles.mjs --static static/ --out tailwindcss.js
//
// The served script defines the `tailwind` global that the theme configuration assigns to, and
// injects the compiled stylesheet into the document's head.
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(path.join(root, "package.json"));
const tailwindcss = require("tailwindcss");
const postcss = require("postcss");

// Classes that the scripts put together at run time from parts, which the compiler cannot find by
// reading the files: the state colours of the status displays and the relay and update banners.
const kSafelist = [
  { pattern: /^(text|bg|border)-(emerald|amber|rose|slate|sky)-(200|300|400|500|600|700|900|950)$/ },
  { pattern: /^bg-(emerald|amber|rose|slate|sky)-(900|950)\/(60|90|95)$/ },
];

function parseArgs(argv) {
  const args = { static: path.join(root, "static"), out: null };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, "");
    if (!(key in args) || i + 1 >= argv.length) throw new Error(`unknown or incomplete argument ${argv[i]}`);
    args[key] = argv[i + 1];
  }
  if (!args.out) throw new Error("--out is required");
  return args;
}

// Runs the theme script as the page does, against a `tailwind` object, and returns what it set.
function readThemeConfig(file) {
  const sandbox = { tailwind: {} };
  vm.runInNewContext(fs.readFileSync(file, "utf8"), sandbox, { filename: file });
  if (!sandbox.tailwind.config) throw new Error(`${file} does not set tailwind.config`);
  return sandbox.tailwind.config;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const theme = readThemeConfig(path.join(args.static, "theme.config.js"));
  const scripts = path.join(args.static, "client", "js");
  const content = [path.join(args.static, "index.html")].concat(
    fs.readdirSync(scripts).filter((f) => f.endsWith(".js")).sort().map((f) => path.join(scripts, f)));
  const config = { ...theme, content, safelist: kSafelist };
  const input = "@tailwind base;\n@tailwind components;\n@tailwind utilities;\n";
  const result = await postcss([tailwindcss(config)]).process(input, { from: undefined });
  const version = require("tailwindcss/package.json").version;
  const script =
    `/*! tailwindcss v${version} | MIT License | https://tailwindcss.com */\n` +
    "// The page's utility classes, compiled when the station was built; this script only injects them.\n" +
    "var tailwind = window.tailwind || {};\n" +
    "(function () {\n" +
    "  var style = document.createElement('style');\n" +
    "  style.setAttribute('data-source', 'tailwindcss');\n" +
    `  style.textContent = ${JSON.stringify(result.css)};\n` +
    "  document.head.appendChild(style);\n" +
    "})();\n";
  fs.mkdirSync(path.dirname(args.out), { recursive: true });
  const tmp = `${args.out}.tmp`;
  fs.writeFileSync(tmp, script);
  fs.renameSync(tmp, args.out);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
