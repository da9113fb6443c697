// The fixture's `constructor` command (fixture_tree.cpp) names its arguments
// as some language names its keywords, its types or the members every
// JavaScript object has. Each language's caller gives it first only the
// required positional, then every argument; these are what the fixture
// program, run in the program's place, prints for the two.
export const reservedArgv = [
  ["constructor", "o"],
  ["constructor", "--constructor", "c", "--to-string", "--value-of", "--value-of", "--__proto__", "p",
    "--is-prototype-of", "i", "--str", "s", "--int", "3", "--bool", "--float", "0.5", "--gen", "g1",
    "--gen", "g2", "--type", "t", "--crate", "k", "--typealias", "o", "h"],
];

// The environment in which the fixture program prints its arguments and has
// its tree parse them instead of generating bindings.
export const echoEnv = { ...process.env, VORN_BINDING_FIXTURE_ECHO: "1" };
