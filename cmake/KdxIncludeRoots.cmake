# kdx_include_root(<path> <out-var>): a directory in the build tree holding one entry, a
# link named after the last component of ${PROJECT_SOURCE_DIR}/<path> that points to it;
# <out-var> receives the directory. Given to a target as its include directory, it lets the
# target's sources write "wire/codec.h" without seeing any sibling folder.
function(kdx_include_root path out_var)
  get_filename_component(leaf ${path} NAME)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${leaf})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${root}/${leaf} SYMBOLIC)
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()
