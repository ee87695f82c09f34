# Writes OUTPUT: a C++ source that holds the page files of web/ as byte arrays, so the app
# serves them from memory. Run at build time, so an edit of the page rebuilds the app.
set(files index.html main.js styles.css)
# A list item cannot hold "; ": the charset is added when the entry is written.
set(types text/html text/javascript text/css)
set(body "// Generated from web/ at build time.\n#include \"window/page.hpp\"\n\nnamespace velmora::window::page {\nnamespace {\n")
set(entries "")
set(i 0)
foreach(file IN LISTS files)
  list(GET types ${i} type)
  file(READ ${WEB_DIR}/${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char file${i}[] = {${bytes}0};\n")
  string(APPEND entries "      {\"/${file}\", {\"${type}; charset=utf-8\", std::string(reinterpret_cast<const char*>(file${i}), ${size})}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst PageFiles& files() {\n"
  "  static const auto* all = new PageFiles{\n${entries}  };\n"
  "  return *all;\n}\n\n}  // namespace velmora::window::page\n")
file(WRITE ${OUTPUT}.tmp "${body}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
