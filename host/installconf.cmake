# Installs the default configuration without ever replacing the sysop's:
# run by cmake --install with SRC (the etc/ files, "|"-separated) and DIR
# (the configuration directory, before DESTDIR).  A file that is missing is
# installed; one that differs from the new default is kept, and the default
# goes beside it as NAME.dist; one equal to the default is left alone, and a
# NAME.dist left by an earlier install is removed, being out of date.
string(REPLACE "|" ";" files "${SRC}")
set(dir "$ENV{DESTDIR}${DIR}")
file(MAKE_DIRECTORY "${dir}")
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  set(dst "${dir}/${name}")
  if(NOT EXISTS "${dst}")
    message(STATUS "Installing: ${dst}")
    file(COPY_FILE "${f}" "${dst}")
    file(CHMOD "${dst}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  else()
    file(SHA256 "${f}" new)
    file(SHA256 "${dst}" old)
    if(new STREQUAL old)
      message(STATUS "Up-to-date: ${dst}")
      if(EXISTS "${dst}.dist")
        file(REMOVE "${dst}.dist")
      endif()
    else()
      file(COPY_FILE "${f}" "${dst}.dist")
      file(CHMOD "${dst}.dist" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      message(NOTICE "Kept: ${dst} (it differs from the new default; the default is "
                     "installed beside it as ${dst}.dist: compare the two, then check with "
                     "kxserver --check)")
    endif()
  endif()
endforeach()
