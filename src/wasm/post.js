// The host's fs for the engine's files, where it hands one in
// (lib/wasm/host_fs.js): NODERAWFS calls whatever fs names.
if (Module['zmFs']) fs = Module['zmFs'];
