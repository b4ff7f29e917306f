# Writes the content-hashed copy of the bundle's script (NAME.HASH.js next to NAME.js, older
# hashed copies removed) and the hash file the server reads when hashed file names are on.
#   cmake -DBUNDLE=.../pkg/hobby.js -DHASH_FILE=.../hash.txt -P hash_bundle.cmake
file(SHA256 ${BUNDLE} digest)
string(SUBSTRING ${digest} 0 20 hash)
get_filename_component(dir ${BUNDLE} DIRECTORY)
get_filename_component(stem ${BUNDLE} NAME_WE)
file(GLOB copies ${dir}/${stem}.*.js)
foreach(old IN LISTS copies)
  if(NOT old STREQUAL "${dir}/${stem}.${hash}.js")
    file(REMOVE ${old})
  endif()
endforeach()
file(COPY_FILE ${BUNDLE} ${dir}/${stem}.${hash}.js ONLY_IF_DIFFERENT)
file(WRITE ${HASH_FILE} "js: ${hash}\n")
