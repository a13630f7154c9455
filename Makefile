# The two commands of the README: `make run` and `make test`. Both install what is missing first.
JOBS   ?= $(shell nproc)
BUILD  ?= build
XVFB   := xvfb-run -a -s "-screen 0 1280x1024x24"
CTEST  := ctest --output-on-failure
# Most tests wait on reply time-outs rather than compute, so the plain suite runs three to a core.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))
FUZZ_SECONDS ?= 20

.PHONY: all deps build run demo test test-sanitize fuzz bench screenshots clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/orva-service-tool

demo: build
	./$(BUILD)/orva-demo

# Each GUI test process starts an X server of its own (tests/gui/gui_test_main.cpp).
test: build
	$(CTEST) -j $(TEST_JOBS) --test-dir $(BUILD)

# Under AddressSanitizer + UBSan with leak checking: the device layer, the firmware reader and the
# GUI (with whole allocation stacks so that tests/lsan.supp can name what the toolkit's
# own libraries keep). Under ThreadSanitizer: the device layer only (GTK is not TSan-clean).
ASAN_ENV := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
test-sanitize: deps
	cmake -S . -B build-asan -DORVA_GUI=ON -DORVA_BENCH=OFF -DORVA_SANITIZE=address
	cmake --build build-asan -j $(JOBS) --target orva_device_tests orva_firmware_tests orva_gui_tests
	$(ASAN_ENV) $(CTEST) -j $(JOBS) --test-dir build-asan -L 'device|firmware'
	$(ASAN_ENV):fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  $(CTEST) -j $(JOBS) --test-dir build-asan -L gui
	cmake -S . -B build-tsan -DORVA_GUI=OFF -DORVA_BENCH=OFF -DORVA_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target orva_device_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) -j $(JOBS) --test-dir build-tsan -L device

# A short libFuzzer run of every fuzz target (clang), from tests/fuzz/seeds/<target> when there is one.
fuzz: deps
	CXX=clang++ cmake -S . -B build-fuzz -DORVA_GUI=OFF -DORVA_BENCH=OFF -DORVA_TESTS=ON -DORVA_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target $$(cd tests/fuzz && ls *.cpp | sed 's/\.cpp$$//' | tr '\n' ' ')
	@set -e; for src in tests/fuzz/*.cpp; do \
	  name=$$(basename $$src .cpp); corpus=build-fuzz/corpus-$$name; mkdir -p $$corpus; \
	  echo "fuzzing $$name for $(FUZZ_SECONDS) s"; \
	  seeds=tests/fuzz/seeds/$$name; [ -d $$seeds ] || seeds=; \
	  ./build-fuzz/tests/$$name -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$corpus $$seeds; \
	done

# Under Xvfb: the idle benchmark runs the tool's window.
bench: build
	@set -e; for b in $(BUILD)/bench/*; do if [ -x $$b ] && [ -f $$b ]; then $(XVFB) $$b; fi; done

# Pictures of the main window, through the demo: no module, the "Hardware Info" page of one
# simulated module, its "Analog Settings" page with a VGA input, that page's "Custom timings", its
# "Backup/Restore" page ready and during a backup, and its "Firmware Update" page ready and during
# a two-image flash. Under openbox, as the GUI tests run: the windows framed as on the user's
# desktop.
DEMO_SHOT := $(XVFB) ./$(BUILD)/orva-demo --window-manager

screenshots: build
	mkdir -p $(BUILD)/screenshots
	$(DEMO_SHOT) --modules 0 --screenshot $(BUILD)/screenshots/main-no-device.png
	$(DEMO_SHOT) --modules 1 --screenshot $(BUILD)/screenshots/hardware-info.png
	$(DEMO_SHOT) --modules 1 --input VGA --page "Analog Settings" \
	  --screenshot $(BUILD)/screenshots/analog-settings.png
	$(DEMO_SHOT) --modules 1 --input VGA --timings --screenshot $(BUILD)/screenshots/custom-timings.png
	$(DEMO_SHOT) --modules 1 --page Backup/Restore --screenshot $(BUILD)/screenshots/backup-restore.png
	$(DEMO_SHOT) --modules 1 --page Backup/Restore --backup --screenshot $(BUILD)/screenshots/backup-restore-transfer.png
	$(DEMO_SHOT) --modules 1 --page "Firmware Update" --screenshot $(BUILD)/screenshots/firmware-update.png
	$(DEMO_SHOT) --modules 1 --flash --screenshot $(BUILD)/screenshots/firmware-update-flashing.png

clean:
	rm -rf build build-asan build-tsan build-fuzz
