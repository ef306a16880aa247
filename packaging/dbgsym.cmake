# Run by cpack once the packages are built (CPACK_POST_BUILD_SCRIPTS): turns
# CPack's debug-symbols package into the one Debian's tools would make.
# CPack lists its files in md5sums by their path in its scratch folder
# (which lintian refuses and which differs from build to build) and gives it
# neither copyright nor changelog. Rebuilt here: md5sums relative, the .debug
# files 0644, /usr/share/doc/ferry-dbgsym a link to ferry's documents (the
# package depends on ferry of the same version), every file dated
# SOURCE_DATE_EPOCH. It keeps CPack's name, ferry-dbgsym_<version>_<arch>.ddeb.
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT file MATCHES "\\.ddeb$")
    continue()
  endif()
  get_filename_component(dir "${file}" DIRECTORY)
  get_filename_component(name "${file}" NAME_WE)
  set(root "${dir}/${name}.root")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb -R "${file}" "${root}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dbgsym: dpkg-deb -R ${file} failed")
  endif()
  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/usr/*")
  list(SORT debug_files)
  set(sums "")
  foreach(f IN LISTS debug_files)
    file(CHMOD "${root}/${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${root}/${f}" sum)
    string(APPEND sums "${sum}  ${f}\n")
  endforeach()
  file(WRITE "${root}/DEBIAN/md5sums" "${sums}")
  file(MAKE_DIRECTORY "${root}/usr/share/doc")
  file(CREATE_LINK ferry "${root}/usr/share/doc/ferry-dbgsym" SYMBOLIC)
  execute_process(COMMAND find "${root}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
                  RESULT_VARIABLE rc)
  file(REMOVE "${file}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${root}" "${file}"
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dbgsym: dpkg-deb --build ${file} failed")
  endif()
  file(REMOVE_RECURSE "${root}")
endforeach()
