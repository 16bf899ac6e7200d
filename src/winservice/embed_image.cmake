# cmake -DIN=<nssm.exe> -DOUT=<file.cpp> -P embed_image.cmake
# Writes a C++ source that holds the file's bytes and defines vorta::winservice::NSSMImage().
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 16 row)
string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n"
  "#include \"winservice/image.h\"\n\n"
  "namespace vorta::winservice {\n\nnamespace {\n"
  "const unsigned char kImage[${size}] = {\n${bytes}\n};\n}  // namespace\n\n"
  "std::string_view NSSMImage() {\n"
  "  return {reinterpret_cast<const char*>(kImage), sizeof kImage};\n}\n\n"
  "}  // namespace vorta::winservice\n")
