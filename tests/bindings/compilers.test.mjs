// Generates the Python, Rust and Kotlin bindings of the real command tree and
// of an awkward fixture tree, and checks them with the real tools: python3
// imports both layouts and mypy checks them strictly, rustc compiles them with
// warnings as errors under editions 2021 and 2024, kotlinc compiles them and
// java runs a caller. The callers read the fixture's texts back (docstrings,
// comments and values), and run the fixture's command of reserved names
// through the bindings with the fixture program itself in the program's
// place, which prints the arguments it was given and parses them with the
// tree. Every argument vector the callers build is also parsed by its tree's
// own parser (vorn's as the program parses it, hidden commands included).
// The tools are those the build chose (checkers.cmake).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { echoEnv, reservedArgv } from "./reserved.mjs";
import { parsed } from "./parse.mjs";

const trees = [
  { name: "vorn", stem: "vorn", kotlin: "VornBindings", cmd: [process.env.VORN_BINARY, "generate-binding"],
    flags: ["--include-hidden"] },
  { name: "fixture", stem: "fixture_cli", kotlin: "FixtureCliBindings", cmd: [process.env.VORN_BINDING_FIXTURE],
    flags: [] },
];

// The tool the build chose for `variable`, or the reason it chose none.
function checker(variable) {
  const path = process.env[variable];
  if (!path) assert.fail(process.env[`${variable}_NOTE`] || `${variable} is not set; run this through ctest`);
  return path;
}

const versionArgs = { kotlinc: ["-version"], java: ["-version"] };

function run(argv, options = {}) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: "utf8", ...options });
  if (r.status !== 0) {
    // A tool that does not run at all is named as such, not taken for one
    // that rejected the bindings.
    const name = basename(argv[0]);
    const probe = spawnSync(argv[0], versionArgs[name] ?? ["--version"], { encoding: "utf8" });
    if (probe.status !== 0) {
      assert.fail(`${argv[0]} does not run: ${probe.error ?? (probe.stderr || probe.stdout).split("\n")[0]}`);
    }
  }
  assert.equal(r.status, 0, `${argv.join(" ")}\n${r.stdout}${r.stderr}${r.error ?? ""}`);
  return r.stdout;
}

function workdir(t) {
  const dir = mkdtempSync(join(tmpdir(), "vorn-bindings-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The values of the fixture's \`edge --mode\` by the name of their Rust and
// Kotlin constants: each needs an escape in some language.
const edgeModes = [
  ["SayHi", 'say "hi"'], ["CDev", "C:\\dev"], ["TwoLines", "two\nlines"], ["Home", "${HOME}"],
  ["Name", "$name"], ["LsPs", "ls\u2028ps"], ["NulByte", "nul\0byte"],
  ["BidiFlip", "bidi\u202Eflip"], ["Command", "*/"],
];

// A string literal of a caller's language: printable ASCII as it is (with a
// backslash before the quote, the backslash and \`special\`), anything else
// as \`escape\` writes its code point.
function sourceLiteral(text, escape, special = "") {
  let out = '"';
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (ch === '"' || ch === "\\" || special.includes(ch)) out += "\\" + ch;
    else if (cp >= 0x20 && cp < 0x7f) out += ch;
    else out += escape(cp);
  }
  return out + '"';
}
const py = (text) => sourceLiteral(text, (cp) => `\\U${cp.toString(16).padStart(8, "0")}`);
const rs = (text) => sourceLiteral(text, (cp) => `\\u{${cp.toString(16)}}`);
const kt = (text) => sourceLiteral(text, (cp) => `\\u${cp.toString(16).padStart(4, "0")}`, "$");

// The fixture program's output for each call of `constructor` (reserved.mjs).
const reservedOutputs = reservedArgv.map((argv) => JSON.stringify(argv) + "\n");

// The argument vectors the callers build (after the program's name), by
// tree: each caller checks that it builds these, and each parses.
const built = {
  vorn: {
    filesPull: ["--device", "S", "files", "pull", "/sdcard/a"],
    rootAll: ["--json", "--verbose", "--verbose"],
    root: ["--verbose", "--verbose"],
    // A global below the root follows the word of its command.
    toolCall: ["xxqeltz", "--client-version", "1.0", "tool-call", "--tool-name", "t", "--duration-ms", "5"],
    // The command's own --device, not the root's.
    sessionStart: ["xxqeltz", "session-start", "--session-id", "s", "--device", "D"],
  },
  fixture: {
    typeAll: ["--verbose", "--verbose", "type", "--in", "4k", "--second-factor", "7", "--no-color", "--when", "w",
      "f.txt"],
    typeJson: ["--verbose", "--json", "type", "--class", "c", "--in", "4k", "--no-color", "--when", "w", "f.txt"],
    typeOwn: ["type", "--in", "4k", "--second-factor", "3", "--no-color", "--when", "w", "f.txt"],
    importFromAll: ["--json", "import", "--profile", "p", "from", "--pair", "a", "b", "--pair", "c", "d", "--tag", "x",
      "--tag", "y", "--range", "1", "2", "--size", String(2n ** 64n - 1n), "--out", "o", "r1", "r2"],
    importFromProfile: ["import", "--profile", "q", "from", "--pair", "a", "b", "--tag", "x", "--range", "1", "2",
      "--size", String((1n << 64n) - 1n), "--ratio", "0.5", "--out", "o", "r"],
    importFromSize: ["import", "--profile", "q", "from", "--pair", "a", "b", "--size", "5", "r"],
    ...Object.fromEntries(edgeModes.map(([n, v]) => [`edge${n}`, ["edge", "--mode", v]])),
    ...Object.fromEntries(reservedArgv.map((argv, i) => [`reserved${i}`, argv])),
  },
};

const pyTuple = (argv) => `(${argv.map(py).join(", ")},)`;
const rsVec = (argv) => `vec![${argv.map(rs).join(", ")}]`;
const ktList = (argv) => `listOf(${argv.map(kt).join(", ")})`;
// What each tree's callers build, and the argument vectors they must get.
const pythonCallers = {
  vorn: `
from vorn import VornArgs, FilesPullArgs, build_files_pull_args, vorn_command, Cli
from vorn import XxqeltzToolCallArgs, XxqeltzSessionStartArgs, build_xxqeltz_tool_call_args
from vorn import build_xxqeltz_session_start_args
got = build_files_pull_args(FilesPullArgs(remote_path="/sdcard/a", device="S"))
assert got == ${pyTuple(built.vorn.filesPull)}, got
assert vorn_command(VornArgs(verbose=2, json=True)).argv() == ["vorn", ${built.vorn.rootAll.map(py).join(", ")}]
assert Cli.vorn_command(program="/opt/vorn").argv() == ["/opt/vorn"]
got = build_xxqeltz_tool_call_args(XxqeltzToolCallArgs(tool_name="t", duration_ms=5, client_version="1.0"))
assert got == ${pyTuple(built.vorn.toolCall)}, got
got = build_xxqeltz_session_start_args(XxqeltzSessionStartArgs(session_id="s", device="D"))
assert got == ${pyTuple(built.vorn.sessionStart)}, got
`,
  fixture: `
from fixture_cli import TypeArgs, ImportFromArgs, build_type_args, build_import_from_args
got = build_type_args(TypeArgs(when="w", import_="f.txt", in_="4k", no_color=False, verbose=2, _2fa=7))
assert got == ${pyTuple(built.fixture.typeAll)}, got
got = build_import_from_args(ImportFromArgs(profile="p", pair=[["a", "b"], ("c", "d")], tag=["x", "y"],
                                            range=[1, 2], size=2**64 - 1, out="o", rest=["r1", "r2"], json=True))
assert got == ${pyTuple(built.fixture.importFromAll)}, got

import inspect
import tokenize
from typing import Any, cast
from fixture_cli import EdgeArgs, EdgeDeeperArgs, build_edge_args
assert EdgeArgs.__doc__ == ${py('Paths like C:\\Users\\dev end in a quote "')}, EdgeArgs.__doc__
assert EdgeDeeperArgs.__doc__ == ${py("Ends in a backslash \\")}, EdgeDeeperArgs.__doc__
for value in [${edgeModes.map(([, v]) => py(v)).join(", ")}]:
    got = build_edge_args(EdgeArgs(mode=cast(Any, value)))
    assert got == ("edge", "--mode", value), got
with open(inspect.getsourcefile(EdgeArgs) or "", encoding="utf-8") as source:
    comments = [t.string for t in tokenize.generate_tokens(source.readline) if t.type == tokenize.COMMENT]
for comment in [${[
  'One print("help text ran") two three four five six seven eight */ nine /* ten ${HOME} $name """ \\ \uFFFD \uFFFD end',
  'vorn default: first print("default ran").',
].map((c) => py("# " + c)).join(", ")}]:
    assert comment in comments, comments

import os
from fixture_cli import ConstructorArgs, constructor_command
reserved = [
    ConstructorArgs(object="o"),
    ConstructorArgs(object="o", constructor="c", to_string=True, value_of=2, proto="p", is_prototype_of="i",
                    str_="s", int_=3, bool_=False, float_=0.5, gen=["g1", "g2"], type="t", crate="k",
                    typealias=True, has_own_property="h"),
]
for args, expected in zip(reserved, [${reservedOutputs.map(py).join(", ")}]):
    done = constructor_command(args, program=os.environ["VORN_BINDING_FIXTURE"]).run(capture_output=True)
    assert (done.returncode, done.stdout) == (0, expected), (done.stdout, done.stderr)
`,
};

const rustCallers = {
  vorn: `
    let inv = vorn_command(&VornArgs { verbose: 2, ..Default::default() });
    let mut argv = vec!["vorn".to_owned()];
    argv.extend(${rsVec(built.vorn.root)}.into_iter().map(str::to_owned));
    assert_eq!(inv.argv(), argv);
    assert!(OUTPUT_CONTRACTS.is_empty());
    let tool_call = XxqeltzToolCallArgs {
        tool_name: "t".into(), duration_ms: 5, device: None, format: None, json: false, markdown_help: false,
        verbose: 0, quiet: 0, client_version: Some("1.0".into()), failure: false, error: None, session_id: None,
    };
    assert_eq!(build_xxqeltz_tool_call_command(&tool_call), ${rsVec(built.vorn.toolCall)});
    let session = XxqeltzSessionStartArgs {
        session_id: "s".into(), format: None, json: false, markdown_help: false, verbose: 0, quiet: 0,
        client_version: None, qeltz_version: None, device: Some("D".into()), port: None,
    };
    assert_eq!(build_xxqeltz_session_start_command(&session), ${rsVec(built.vorn.sessionStart)});
`,
  fixture: `
    let args = TypeArgs {
        when: "w".to_owned(), import: "f.txt".into(), device: None, verbose: 1, json: true,
        class: Some("c".into()), in_: Some(TypeIn::_4k), _2fa: None, no_color: Some(false),
    };
    assert_eq!(build_type__command(&args), ${rsVec(built.fixture.typeJson)});
    let from = ImportFromArgs {
        profile: Some("q".into()), pair: vec![vec!["a".into(), "b".into()]], tag: vec!["x".into()],
        range: vec![1, 2], size: Some((1i128 << 64) - 1), ratio: Some(0.5), out: Some("o".into()),
        rest: vec!["r".into()], ..Default::default()
    };
    let mut argv = vec!["/x".to_owned()];
    argv.extend(${rsVec(built.fixture.importFromProfile)}.into_iter().map(str::to_owned));
    assert_eq!(import_from_command_with_program(&from, "/x").argv(), argv);
    for (mode, text) in [${edgeModes.map(([n, v]) => `(EdgeMode::${n}, ${rs(v)})`).join(", ")}] {
        assert_eq!(mode.as_str(), text);
        let args = EdgeArgs { mode: Some(mode), ..Default::default() };
        assert_eq!(build_edge_command(&args), vec!["edge", "--mode", text]);
    }

    let bare = ConstructorArgs {
        object: "o".into(), device: None, verbose: 0, json: false, constructor: None, to_string: false,
        value_of: 0, proto: None, is_prototype_of: None, str: None, int: None, bool: None, float: None,
        gen_: Vec::new(), type_: None, crate_: None, typealias: false, has_own_property: None,
    };
    let all = ConstructorArgs {
        constructor: Some("c".into()), to_string: true, value_of: 2, proto: Some("p".into()),
        is_prototype_of: Some("i".into()), str: Some("s".into()), int: Some(3), bool: Some(false),
        float: Some(0.5), gen_: vec!["g1".into(), "g2".into()], type_: Some("t".into()),
        crate_: Some("k".into()), typealias: true, has_own_property: Some("h".into()), ..bare.clone()
    };
    let stub = std::env::var("VORN_BINDING_FIXTURE").unwrap();
    for (args, expected) in [(bare, ${rs(reservedOutputs[0])}), (all, ${rs(reservedOutputs[1])})] {
        let out = constructor_command_with_program(&args, stub.as_str()).output().unwrap();
        assert_eq!((out.status.success(), String::from_utf8_lossy(&out.stdout).into_owned()),
            (true, expected.to_owned()), "{}", String::from_utf8_lossy(&out.stderr));
    }
`,
};

const kotlinCallers = {
  vorn: `
    val v = vornCommand(VornArgs(verbose = 2)).argv()
    check(v == listOf("vorn") + ${ktList(built.vorn.root)}) { v.toString() }
    check(OUTPUT_CONTRACTS.isEmpty())
    val q = buildXxqeltzToolCallCommand(XxqeltzToolCallArgs(toolName = "t", durationMs = 5, clientVersion = "1.0"))
    check(q == ${ktList(built.vorn.toolCall)}) { q.toString() }
    val s = buildXxqeltzSessionStartCommand(XxqeltzSessionStartArgs(sessionId = "s", device = "D"))
    check(s == ${ktList(built.vorn.sessionStart)}) { s.toString() }
`,
  fixture: `
    val t = buildTypeCommand(TypeArgs(when_ = "w", import = "f.txt", in_ = TypeIn._4k, noColor = false, _2fa = 3))
    check(t == ${ktList(built.fixture.typeOwn)}) { t.toString() }
    check(TypeIn.X.toString() == "\\$x")
    val f = importFromCommand(ImportFromArgs(profile = "q", pair = listOf(listOf("a", "b")), size = 5L, rest = listOf("r")), "/x").argv()
    check(f == listOf("/x") + ${ktList(built.fixture.importFromSize)}) { f.toString() }
    for ((mode, text) in listOf(${edgeModes.map(([n, v]) => `EdgeMode.${n} to ${kt(v)}`).join(", ")})) {
        check(mode.toString() == text) { mode.name }
        val e = buildEdgeCommand(EdgeArgs(mode = mode))
        check(e == listOf("edge", "--mode", text)) { e.toString() }
    }

    val reserved = listOf(
        ConstructorArgs(object_ = "o"),
        ConstructorArgs(object_ = "o", constructor = "c", toString = true, valueOf = 2, proto = "p",
            isPrototypeOf = "i", str = "s", int = 3, bool = false, float = 0.5, gen = listOf("g1", "g2"),
            type = "t", crate = "k", typealias_ = true, hasOwnProperty = "h"))
    for ((args, expected) in reserved.zip(listOf(${reservedOutputs.map(kt).join(", ")}))) {
        val process = constructorCommand(args, System.getenv("VORN_BINDING_FIXTURE")).start()
        val out = process.inputStream.bufferedReader().readText()
        check(process.waitFor() == 0 && out == expected) { out + process.errorStream.bufferedReader().readText() }
    }
`,
};

const echo = { env: echoEnv };

for (const tree of trees) {
  test(`every argument vector the ${tree.name} callers build parses`, () => {
    const names = Object.keys(built[tree.name]);
    const outcomes = parsed(tree.name, Object.values(built[tree.name]));
    assert.deepEqual(Object.fromEntries(names.map((name, i) => [name, outcomes[i]])),
      Object.fromEntries(names.map((name) => [name, "ok"])));
  });

  test(`python bindings of the ${tree.name} tree import, run and pass mypy --strict`, (t) => {
    const dir = workdir(t);
    for (const [layout, flags] of [["module", []], ["package", ["--full-module"]]]) {
      const out = join(dir, layout);
      run([...tree.cmd, "python", "-o", out, "--output-contracts", "--namespace", "cli", ...tree.flags, ...flags]);
      writeFileSync(join(out, "caller.py"), pythonCallers[tree.name]);
      // Nothing of a help text runs on import.
      assert.equal(run([checker("VORN_PYTHON3"), "caller.py"], { cwd: out, ...echo }), "");
      const target = layout === "module" ? [`${tree.stem}.py`] : [tree.stem];
      run([checker("VORN_MYPY"), "--strict", "--no-incremental", ...target, "caller.py"], { cwd: out });
    }
  });

  for (const edition of ["2021", "2024"]) {
    test(`rust bindings of the ${tree.name} tree compile under edition ${edition} without warnings and build argv`, (t) => {
      // Debian's rustc predates edition 2024; a newer one is used where the
      // build found one, and the check says it was skipped where it did not.
      const variable = edition === "2021" ? "VORN_RUSTC" : "VORN_RUSTC_2024";
      if (edition === "2024" && !process.env[variable]) {
        const why = process.env[`${variable}_NOTE`] || `${variable} is not set; run this through ctest`;
        console.log(`edition 2024 check skipped: ${why}`);
        t.skip(why);
        return;
      }
      const rustc = checker(variable);
      const dir = workdir(t);
      run([...tree.cmd, "rust", "-o", dir, "--output-contracts", ...tree.flags]);
      writeFileSync(join(dir, "main.rs"),
        `#[path = "${tree.stem}.rs"]\nmod bindings;\nuse bindings::*;\n\nfn main() {${rustCallers[tree.name]}}\n`);
      run([rustc, "--edition", edition, "-D", "warnings", "--crate-type", "lib", `${tree.stem}.rs`], { cwd: dir });
      run([rustc, "--edition", edition, "-D", "warnings", "-o", "main", "main.rs"], { cwd: dir });
      run([join(dir, "main")], echo);
    });
  }

  test(`kotlin bindings of the ${tree.name} tree compile and run on the JVM`, (t) => {
    const dir = workdir(t);
    run([...tree.cmd, "kotlin", "-o", dir, "--package", "com.example", "--output-contracts", ...tree.flags]);
    // Debian's compiler predates trailing commas before a closing parenthesis;
    // the generated file is written for current compilers.
    const file = join(dir, `${tree.kotlin}.kt`);
    writeFileSync(file, readFileSync(file, "utf8").replace(/,(\n\s*\))/g, "$1"));
    writeFileSync(join(dir, "Check.kt"),
      `import com.example.*\n\nfun main() {${kotlinCallers[tree.name]}}\n`);
    // The compiler's JVM compiles its own code quickly rather than well
    // (client compiler only) and collects on one thread: a single compile
    // then takes a fifth of the processor time it takes by default.
    run([checker("VORN_KOTLINC"), "-J-XX:TieredStopAtLevel=1", "-J-XX:+UseSerialGC", `${tree.kotlin}.kt`,
      "Check.kt", "-include-runtime", "-d", "check.jar"], { cwd: dir });
    run([checker("VORN_JAVA"), "-jar", "check.jar"], { cwd: dir, ...echo });
  });
}
