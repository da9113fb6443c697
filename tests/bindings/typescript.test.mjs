// Generates the TypeScript bindings of the real command tree in every
// variant, type-checks each with the TypeScript compiler in strict mode, and
// runs a compiled caller against the generated builders. The bindings of the
// awkward fixture tree (fixture_tree.cpp), whose texts have edges, are
// type-checked too, and they and its Tyra-annotated JavaScript are read back
// with the compiler's own scanner.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync, readFileSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { reservedArgv } from "./reserved.mjs";
import { parsed } from "./parse.mjs";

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

// Compiles `caller.ts` in `dir` strictly, runs it and gives what it printed as JSON.
// The declarations of the pinned packages are checked by typecheck() below;
// checking them again here would take half of each compile.
function runCaller(dir) {
  execFileSync(process.execPath, [tsc, "--strict", "--target", "es2022", "--module", "nodenext",
    "--moduleResolution", "nodenext", "--types", "node", "--skipLibCheck", "--rootDir", ".",
    "--outDir", "js", "caller.ts"], { cwd: dir, encoding: "utf8" });
  writeFileSync(join(dir, "js", "package.json"), '{ "type": "module" }\n');
  return JSON.parse(execFileSync(process.execPath, [join(dir, "js", "caller.js")], {
    cwd: dir, encoding: "utf8" }));
}

// The fixture tree's bindings of `target` ("typescript" or "tyra").
function generateFixture(dir, target, ...flags) {
  const r = spawnSync(process.env.VORN_BINDING_FIXTURE, [target, "-o", dir, ...flags], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
}

// The comments and string literal values of a TypeScript or JavaScript text as
// the compiler's scanner reads them, and what it reported. The scanner alone
// does not know where a template's substitution ends: a closing brace that
// ends one is scanned again as the template's continuation, as the parser does.
function lexemes(text) {
  const errors = [];
  const scanner = ts.createScanner(ts.ScriptTarget.Latest, false, ts.LanguageVariant.Standard, text,
    (message) => errors.push(message.message));
  const comments = [];
  const strings = [];
  const braces = [];  // per open brace: whether it ends a substitution
  for (let kind = scanner.scan(); kind !== ts.SyntaxKind.EndOfFileToken; kind = scanner.scan()) {
    if (kind === ts.SyntaxKind.CloseBraceToken && braces.pop()) kind = scanner.reScanTemplateToken(false);
    switch (kind) {
      case ts.SyntaxKind.MultiLineCommentTrivia:
      case ts.SyntaxKind.SingleLineCommentTrivia:
        comments.push(scanner.getTokenText());
        break;
      case ts.SyntaxKind.StringLiteral:
        strings.push(scanner.getTokenValue());
        break;
      case ts.SyntaxKind.TemplateHead:
      case ts.SyntaxKind.TemplateMiddle:
        braces.push(true);
        break;
      case ts.SyntaxKind.OpenBraceToken:
        braces.push(false);
        break;
    }
  }
  return { comments, strings, errors };
}

// The fixture's `edge --mode` values, and the doc comment of `edge --note`.
const edgeModes = ['say "hi"', "C:\\dev", "two\nlines", "${HOME}", "$name", "ls\u2028ps", "nul\0byte",
  "bidi\u202Eflip", "*/"];
const edgeNoteDoc = '/** One print("help text ran") two three four five six seven eight * / nine /* ten ' +
  '${HOME} $name """ \\ \uFFFD \uFFFD end */';
// A JavaScript string literal of `text` with everything but printable ASCII escaped.
function jsLiteral(text) {
  let out = '"';
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (ch === '"' || ch === "\\") out += "\\" + ch;
    else out += cp >= 0x20 && cp < 0x7f ? ch : `\\u{${cp.toString(16)}}`;
  }
  return out + '"';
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

// Each vector also parses with the program's own parser.
test("a compiled caller gets the argument vectors it asks for", (t) => {
  const dir = workdir(t);
  generate(dir, "--node", "--zod", "--module-name", "Vorn Client", "--include-hidden");
  writeFileSync(
    join(dir, "caller.ts"),
    `import * as v from "./vorn-client.js";
const out = {
  files: v.buildFilesPullCommand({ device: "S1", remotePath: "/sdcard/a.txt", localPath: "." }),
  root: v.buildVornCommand({ verbose: 2 }),
  create: v.createAppListCommand({ format: "json" }, { program: "/opt/vorn" }),
  toolCall: v.buildXxqeltzToolCallCommand({ toolName: "t", durationMs: 5, clientVersion: "1.0" }),
  session: v.buildXxqeltzSessionStartCommand({ sessionId: "s", device: "D" }),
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
  const result = runCaller(dir);
  assert.deepEqual(result.files, ["--device", "S1", "files", "pull", "/sdcard/a.txt", "."]);
  assert.deepEqual(result.root, ["--verbose", "--verbose"]);
  assert.deepEqual(result.create, { file: "/opt/vorn", args: ["--format", "json", "app", "list"] });
  // A global below the root follows its command's word; a command's own
  // option under a global's id is the command's.
  assert.deepEqual(result.toolCall,
    ["xxqeltz", "--client-version", "1.0", "tool-call", "--tool-name", "t", "--duration-ms", "5"]);
  assert.deepEqual(result.session, ["xxqeltz", "session-start", "--session-id", "s", "--device", "D"]);
  assert.deepEqual(parsed("vorn", [result.files, result.root, result.create.args, result.toolCall, result.session]),
    ["ok", "ok", "ok", "ok", "ok"]);
  assert.equal(result.strict, "ZodError");
  assert.match(result.missing, /invalid_type[\s\S]*remotePath/);
});

// Quotes, backslashes, line ends of every kind, comment markers and templates
// in the tree's texts: every variant still passes the strict check, the
// values reach the argument vector as they are, and the doc comment of a help
// text ends where the generator ends it, in TypeScript and in Tyra's
// JavaScript alike.
test("texts with edges keep their meaning in TypeScript and Tyra", (t) => {
  const dir = workdir(t);
  const files = variants.map((flags, i) => {
    generateFixture(join(dir, `v${i}`), "typescript", ...flags);
    return `v${i}/fixture-cli.ts`;
  });
  typecheck(dir, files);

  generateFixture(join(dir, "tyra"), "tyra", "--node");
  for (const file of ["v0/fixture-cli.ts", "v1/fixture-cli.ts", "tyra/fixture-cli.js"]) {
    const { comments, strings, errors } = lexemes(readFileSync(join(dir, file), "utf8"));
    assert.deepEqual(errors, [], file);
    assert.ok(comments.includes(edgeNoteDoc), `${file}: ${comments.join("\n")}`);
    for (const value of edgeModes) assert.ok(strings.includes(value), `${file}: ${JSON.stringify(value)}`);
  }

  writeFileSync(join(dir, "caller.ts"), `import * as f from "./v1/fixture-cli.js";
const values: readonly string[] = [${edgeModes.map(jsLiteral).join(", ")}];
console.log(JSON.stringify(values.map((mode) => f.buildEdgeCommand({ mode: mode as f.EdgeArgs["mode"] }))));
`);
  const built = runCaller(dir);
  assert.deepEqual(built, edgeModes.map((mode) => ["edge", "--mode", mode]));
  assert.deepEqual(parsed("fixture", built), edgeModes.map(() => "ok"));
});

// Names that JavaScript objects have from their prototype, or that a language
// keeps for itself, as command, option and positional names: no record field
// is read under a member every object has (a field left out would read the
// prototype's function), in TypeScript and in Tyra's JavaScript, and a
// strictly checked caller that leaves them out or sets them all runs the
// program with exactly its own arguments, as its parser reads them.
test("names every object or language has reach the program as they are", (t) => {
  const dir = workdir(t);
  const files = [["typescript", "--node"], ["typescript", "--zod"], ["tyra", "--zod"]].map(([target, flag]) => {
    const sub = join(dir, `${target}${flag}`);
    generateFixture(sub, target, flag);
    return join(sub, target === "typescript" ? "fixture-cli.ts" : "fixture-cli.js");
  });
  for (const file of files) {
    const read = [...readFileSync(file, "utf8").matchAll(/\b(?:args|parsed)\.([\w$]+)/g)].map((m) => m[1]);
    assert.deepEqual(read.filter((field) => field in Object.prototype), [], file);
  }

  writeFileSync(join(dir, "caller.ts"), `import * as f from "./typescript--node/fixture-cli.js";
const options = { program: process.env.VORN_BINDING_FIXTURE, env: { ...process.env, VORN_BINDING_FIXTURE_ECHO: "1" } };
const bare: f.ConstructorArgs = { object_: "o" };
const all: f.ConstructorArgs = {
  object_: "o", constructor_: "c", toString_: true, valueOf_: 2, proto: "p", isPrototypeOf_: "i", str: "s",
  int: 3, bool: false, float: 0.5, gen: ["g1", "g2"], type_: "t", crate: "k", typealias: true, hasOwnProperty_: "h",
};
const printed: unknown[] = [];
for (const args of [bare, all]) printed.push(JSON.parse((await f.runConstructorCommand(args, options)).stdout));
console.log(JSON.stringify(printed));
`);
  assert.deepEqual(runCaller(dir), reservedArgv);
});
