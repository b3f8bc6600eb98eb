# The module manifest: the runtime modules this build carries, one "name version" line each,
# in a fixed order, LF line ends, UTF-8. It is written as module_manifest.txt into the
# package directory (the folder that holds resources/, beside the executables), where the
# program reads it to tell whether a commit of the project still fits this build: a commit
# names its own manifest through "manifest_path" in its config/project.yml, and the two
# files must be equal (line ends aside). Only equality counts; the content is not parsed.
set(_kr_manifest_lines
  "libgit2 ${LIBGIT2_VERSION}"
  "libyaml ${YAML_VERSION}"
  "libzip ${LIBZIP_VERSION}"
  "libcurl ${CURL_VERSION_STRING}"
  "openssl ${OPENSSL_VERSION}"
  "spdlog ${spdlog_VERSION}"
  "nlohmann_json ${nlohmann_json_VERSION}")
if(KR_BUILD_GUI)
  list(APPEND _kr_manifest_lines "qt ${Qt6_VERSION}")
endif()
list(JOIN _kr_manifest_lines "\n" _kr_manifest_text)
set(KR_MODULE_MANIFEST "${KR_BIN_DIR}/module_manifest.txt")
# file(CONFIGURE) rewrites the file only when its content changes.
file(CONFIGURE OUTPUT "${KR_MODULE_MANIFEST}" CONTENT "${_kr_manifest_text}\n" @ONLY NEWLINE_STYLE UNIX)
