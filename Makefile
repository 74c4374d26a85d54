# The two set-up commands are `make run` and `make test`; each installs what is
# missing, configures and builds first.
BUILD     ?= build
# Build jobs: one per core, but no more than available memory / 1.5 GiB, since
# single compile units of app/ take up to 1.6 GB (the kernel kills builds that
# run out). Overridable: make build JOBS=3.
JOB_MEMORY_KB := 1572864
JOBS      ?= $(shell cores=$$(nproc); avail=$$(awk '/^MemAvailable:/ { print $$2 }' /proc/meminfo); \
  by_mem=$$(( $${avail:-0} / $(JOB_MEMORY_KB) )); n=$$(( by_mem < cores ? by_mem : cores )); echo $$(( n > 0 ? n : 1 )))
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 10
# make fuzz-long: each target for FUZZ_SECONDS when it is given, else ten
# minutes; FUZZ_JOBS at once; corpora and findings kept in FUZZ_CORPUS.
FUZZ_LONG_SECONDS := $(if $(filter command line environment,$(origin FUZZ_SECONDS)),$(FUZZ_SECONDS),600)
FUZZ_JOBS ?= $(shell n=$$(( $$(nproc) / 2 )); echo $$(( n > 0 ? n : 1 )))
# Most tests wait on servers, displays and timers rather than compute: as many
# at once as there are cores. The heaviest (two whole apps each, or the root
# daemon) take a slot of the `serial` pool as well, a quarter of the cores
# (cmake/quillory.cmake), and start first.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 2 ? n : 2 )))
FUZZ_CORPUS ?= $(HOME)/.cache/quillory-fuzz
SUDO      := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)

.PHONY: deps configure build test unit-test ui-test fuzz fuzz-build fuzz-long bench asan tsan run clean

deps:
	$(SUDO) scripts/install-deps

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja
	@[ -f $(BUILD)/build.ninja ] && cmake $(BUILD) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The install step provides everything the tests need of the machine, so a test
# that finds something missing fails here instead of skipping (testing/require.h).
# What scripts/run-tests takes of the Makefile, and the phases of `make test`
# alone, each after what it needs.
TEST_ENV = JOBS=$(JOBS) TEST_JOBS=$(TEST_JOBS) TSAN_LABELS='$(TSAN_LABELS)' TSAN_TESTS='$(TSAN_TESTS)'
PHASE = $(TEST_ENV) scripts/run-tests --phase

unit-test: build
	$(PHASE) unit $(BUILD) $(TSAN_BUILD)

ui-test: deps
	$(PHASE) ui $(BUILD) $(TSAN_BUILD)

fuzz-build: deps
	@[ -f $(FUZZ_BUILD)/build.ninja ] || CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DQUILLORY_FUZZ=ON -DQUILLORY_TESTS=OFF -DQUILLORY_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# CI's short run: each target in turn from its seeds, nothing kept.
fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzzers $(FUZZ_BUILD)

# The long run: several targets at once, each growing its corpus in
# $(FUZZ_CORPUS)/<target> across runs; findings in $(FUZZ_CORPUS)/findings.
fuzz-long: fuzz-build
	FUZZ_SECONDS=$(FUZZ_LONG_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_CORPUS=$(FUZZ_CORPUS) \
	  scripts/run-fuzzers $(FUZZ_BUILD)

# Every check, the phases timed (scripts/run-tests): the unit, whole-app and
# fuzz-replay tests beside the UI's tests and the ThreadSanitizer build.
test:
	SUDO=$(SUDO) $(TEST_ENV) scripts/run-tests $(BUILD) $(TSAN_BUILD)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target bench
	scripts/run-benchmarks $(BUILD)

# The tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	@[ -f build-asan/build.ninja ] || cmake -S . -B build-asan -G Ninja -DQUILLORY_SANITIZE=ON -DQUILLORY_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	QUILLORY_REQUIRE_ALL=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The concurrent modules' tests built with ThreadSanitizer (g++): the runtime
# toolkit and its pipe, the tunnel multiplexer, the node connection, FEC, the
# terminal engine with its reliable stream (a reader, a writer and a waiter
# thread per shell, and the sweepers that reap them), and the clipboard and
# drag and drop: the host's watcher thread with the X owner threads, a
# session's pastes and served parts, the viewer's drag-out fetch and the
# host's drops with the drag watch.
TSAN_BUILD  ?= build-tsan
TSAN_LABELS := ^(base\.rt|proto\.mux|core\.connection|core\.fec|core\.terminal|core\.rstream|app\.clipboard\.(watch|session)|app\.dragdrop\.(client|host))$$
TSAN_TESTS  := quillory_base_rt_test quillory_base_rt_frame_heap_test quillory_proto_tunnel_frame_test quillory_proto_tunnel_mux_test \
  quillory_proto_tunnel_mux_stress_test quillory_core_connection_node_test quillory_core_connection_connect_test \
  quillory_core_connection_nat_test quillory_core_connection_candidates_test quillory_core_connection_session_test \
  quillory_core_service_fec_test quillory_core_terminal_client_test quillory_core_terminal_pty_test \
  quillory_core_terminal_host_test quillory_core_terminal_flood_test quillory_core_rstream_test \
  quillory_app_clipboard_host_test quillory_app_clipboard_host_session_test quillory_app_dragdrop_client_test \
  quillory_app_dragdrop_host_test
tsan: deps
	$(PHASE) tsan $(BUILD) $(TSAN_BUILD)

# Only what running needs: the three programs and the UI bundle the app embeds.
# The desktop entry makes quillory:// links open this build, unless the user's
# data folder has one already; without it the app runs all the same.
RUN_TARGETS := quillory quillory-service quillory-render
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	-@scripts/install-desktop-entry "$(BUILD)/app/quillory"
	$(BUILD)/app/quillory

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) build-asan $(TSAN_BUILD)
