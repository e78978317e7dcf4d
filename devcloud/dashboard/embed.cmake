# Writes OUTPUT, a C++ source that holds the dashboard's page files as byte arrays, so devcloud serves
# them without depending on where it was installed. Run at build time:
#   cmake -DSOURCE_DIR=dir -DOUTPUT=file.cpp -DFILES=a.html,b.js -P embed.cmake
string(REPLACE "," ";" FILES "${FILES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${SOURCE_DIR}/${name}" bytes HEX)
  string(LENGTH "${bytes}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  # Twenty bytes a line keeps the generated file readable in a diff or a debugger.
  string(REPEAT "0x[0-9a-f][0-9a-f]," 20 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  # A trailing zero keeps an empty file a valid array; it is not counted in the size.
  string(APPEND arrays "const unsigned char file${index}[] = {\n    ${bytes}0x00};\n")
  string(APPEND entries "    {\"${name}\", file${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from devcloud/dashboard/ by embed.cmake; edit the files there.
#include \"dashboard.h\"

namespace devcloud {
namespace {
${arrays}}  // namespace

const DashboardFile kDashboardFiles[] = {
${entries}};
const std::size_t kDashboardFileCount = ${index};

}  // namespace devcloud
")
# Only a changed text is written, so an unchanged page does not recompile anything.
configure_file("${OUTPUT}.tmp" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.tmp")
