// Linked into the build's test programs only (pkg/kvstore/CMakeLists.txt): they do not
// sit beside the engine's module, so the build's module is their default
// (kvstore::DefaultModule()).
extern "C" const char* tavix_kv_build_module(void) { return TAVIX_KV_BUILD_MODULE; }
