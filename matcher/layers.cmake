# The matcher's folders, bottom to top. A folder may include the headers of
# its own and of lower folders only; the build gives each folder's object
# library the include folders of the layers below it and no others, and the
# include check (tests/matcher/check_layers.cmake) reads the same list.
#
#   vx_memory  the memory pool and its guarded allocator
#   base       log, algorithm state, numeric library, containers, sort, fast
#              approximations, FFT, byte order, the stage taps, and the
#              records every layer reads: images, feature records, finger
#              object, match record
#   image      image conditioning and quality measures
#   liveness   the liveness models
#   rules      the decision stage's reject rule lists
#   decision   the learned match decision, which may apply the rule lists
#   features   keypoint features and the pair match, which hands its match
#              record to the decision
#   engine     the algorithm interface and API, the finger object's
#              operations, the quality judge, stored templates and what is
#              built on them
set(KIVREL_MATCHER_LAYERS vx_memory base image liveness rules decision features engine)
