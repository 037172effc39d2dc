# Each folder under src/ is one library, and a library sees only the headers
# of the libraries it names. The folders' headers are included as
# "folder/name.h" from the root src/, which would make every folder visible
# to every other; instead each library's include root is a directory of its
# own in the build tree, holding one link named after the folder. Naming a
# library in target_link_libraries hands over its root, so an include of a
# folder that is not named fails to compile, and a call into it fails to link.
#
#   certpull_layer(<folder> [SOURCES ...] [PUBLIC libs...] [PRIVATE libs...])
#
# makes certpull_<folder>, a static library of SOURCES (an interface library
# when there are none). PUBLIC: what its headers include; PRIVATE: what only
# its sources use.
function(certpull_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "SOURCES;PUBLIC;PRIVATE")
  set(root ${PROJECT_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  set(target certpull_${folder})
  if(layer_SOURCES)
    add_library(${target} STATIC ${layer_SOURCES})
    target_include_directories(${target} PUBLIC ${root})
    target_link_libraries(${target} PUBLIC ${layer_PUBLIC} PRIVATE ${layer_PRIVATE})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${root})
    target_link_libraries(${target} INTERFACE ${layer_PUBLIC})
  endif()
endfunction()
