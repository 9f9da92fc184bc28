# orvix_all_targets(var): every target that the tree's directories define,
# for the settings that cmake/Sanitizers.cmake and cmake/Unity.cmake apply
# once all of them exist.
function(orvix_all_targets var)
  set(all "")
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND all ${targets})
    list(APPEND dirs ${subdirs})
  endwhile()
  set(${var} ${all} PARENT_SCOPE)
endfunction()
