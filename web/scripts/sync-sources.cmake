# Mirrors the UI sources into the build folder's work copy (cmake -P).
#   -DSRC=<web source folder> -DDST=<work folder>
# The copied folders are replaced whole so that deleted files do not linger.
foreach(dir src static)
  file(REMOVE_RECURSE ${DST}/${dir})
  if(EXISTS ${SRC}/${dir})
    file(COPY ${SRC}/${dir} DESTINATION ${DST})
  endif()
endforeach()
foreach(f package.json package-lock.json .npmrc svelte.config.js vite.config.ts tsconfig.json)
  file(COPY ${SRC}/${f} DESTINATION ${DST})
endforeach()
