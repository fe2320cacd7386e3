# The names the public headers export: pcd_header_exports(OUT_FUNCTIONS
# OUT_VALUES HEADER...) reads each declaration marked PCD_EXPORT, a value
# when it is declared extern, else a function.
function(pcd_header_exports out_functions out_values)
  set(functions "")
  set(values "")
  foreach(header ${ARGN})
    file(READ ${header} text)
    # One declaration per match: from the marker to its first ';' (left out:
    # it would split the list).
    string(REGEX MATCHALL "PCD_EXPORT [^;#]*" decls "${text}")
    foreach(decl ${decls})
      if(decl MATCHES "^PCD_EXPORT +extern [^;]*[ *]([A-Za-z_][A-Za-z0-9_]*) *(\\[[0-9]*\\])? *$")
        list(APPEND values ${CMAKE_MATCH_1})
      elseif(decl MATCHES "^PCD_EXPORT [^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)\\(")
        list(APPEND functions ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(SORT functions)
  list(SORT values)
  set(${out_functions} ${functions} PARENT_SCOPE)
  set(${out_values} ${values} PARENT_SCOPE)
endfunction()
