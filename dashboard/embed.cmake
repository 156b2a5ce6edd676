# Writes OUT, a C++ source that holds every file of DIR (not those whose name
# starts with a dot) as an Asset of dashboard/assets.h.
file(GLOB files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(arrays "")
set(table "")
set(count 0)
foreach(name ${files})
  if(name MATCHES "^\\.")
    continue()
  endif()
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
         bytes "${bytes}")
  # A zero at the end: an empty file still makes an array.
  string(APPEND arrays "const unsigned char asset${count}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", asset${count}, ${size}},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Made by dashboard/embed.cmake from dashboard/page/.\n"
     "#include \"dashboard/assets.h\"\n\nnamespace {\n${arrays}}  // namespace\n\n"
     "const Asset kAssets[] = {\n${table}    {nullptr, nullptr, 0}};\n"
     "const size_t kAssetCount = ${count};\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
