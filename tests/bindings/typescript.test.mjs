// Generates the TypeScript bindings of the real command tree in every
// variant, type-checks each with the TypeScript compiler in strict mode, and
// runs a compiled caller against the generated builders.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync, readFileSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const vorn = process.env.VORN_BINARY;
const tsc = join(here, "node_modules", "typescript", "bin", "tsc");

function generate(dir, ...flags) {
  const r = spawnSync(vorn, ["generate-binding", "typescript", "-o", dir, ...flags], {
    encoding: "utf8",
    env: { ...process.env, VORN_DISABLE_TELEMETRY: "1" },
  });
  assert.equal(r.status, 0, r.stderr);
  return r.stderr;
}

function typecheck(dir, files) {
  const r = spawnSync(
    process.execPath,
    [tsc, "--noEmit", "--strict", "--target", "es2022", "--module", "nodenext",
     "--moduleResolution", "nodenext", "--types", "node", "--skipLibCheck", "false", ...files],
    { cwd: dir, encoding: "utf8" },
  );
  assert.equal(r.status, 0, r.stdout + r.stderr);
}

function workdir(t) {
  const dir = mkdtempSync(join(tmpdir(), "vorn-ts-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // The generated module imports zod and node types from the pinned packages.
  symlinkSync(join(here, "node_modules"), join(dir, "node_modules"), "dir");
  writeFileSync(join(dir, "package.json"), '{ "type": "module" }\n');
  return dir;
}

const variants = [
  [],
  ["--node"],
  ["--zod"],
  ["--zod-schemas"],
  ["--node", "--zod", "--output-contracts"],
  ["--node", "--zod-schemas", "--output-contracts", "--include-hidden"],
];

// One compiler run over every variant: each file is a module of its own.
test("every variant passes the strict type check", (t) => {
  const dir = workdir(t);
  const files = variants.map((flags, i) => {
    const sub = join(dir, `v${i}`);
    const printed = generate(sub, ...flags);
    assert.equal(printed, `generated ${sub}/vorn.ts\n`, flags.join(" "));
    return `v${i}/vorn.ts`;
  });
  typecheck(dir, files);
});

test("a compiled caller gets the argument vectors it asks for", (t) => {
  const dir = workdir(t);
  generate(dir, "--node", "--zod", "--module-name", "Vorn Client");
  writeFileSync(
    join(dir, "caller.ts"),
    `import * as v from "./vorn-client.js";
const out = {
  files: v.buildFilesPullCommand({ device: "S1", remotePath: "/sdcard/a.txt", localPath: "." }),
  root: v.buildVornCommand({ verbose: 2 }),
  create: v.createAppListCommand({ format: "json" }, { program: "/opt/vorn" }),
};
let missing = "";
try {
  v.buildFilesPullCommand({} as unknown as v.FilesPullArgs);
} catch (e) {
  missing = String(e);
}
let strict = "";
try {
  v.buildVornCommand({ nonsense: true } as unknown as v.VornArgs);
} catch (e) {
  strict = (e as Error).name;
}
console.log(JSON.stringify({ ...out, missing, strict }));
`,
  );
  execFileSync(process.execPath, [tsc, "--strict", "--target", "es2022", "--module", "nodenext",
    "--moduleResolution", "nodenext", "--types", "node", "--rootDir", ".", "--outDir", "js",
    "caller.ts"], { cwd: dir, encoding: "utf8" });
  writeFileSync(join(dir, "js", "package.json"), '{ "type": "module" }\n');
  const result = JSON.parse(execFileSync(process.execPath, [join(dir, "js", "caller.js")], {
    cwd: dir, encoding: "utf8" }));
  assert.deepEqual(result.files, ["--device", "S1", "files", "pull", "/sdcard/a.txt", "."]);
  assert.deepEqual(result.root, ["--verbose", "--verbose"]);
  assert.deepEqual(result.create, { file: "/opt/vorn", args: ["--format", "json", "app", "list"] });
  assert.equal(result.strict, "ZodError");
  assert.match(result.missing, /invalid_type[\s\S]*remotePath/);
});
