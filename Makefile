.PHONY: build test run bench deps clean

build:
	@./scripts/deps.sh
	@./scripts/build.sh zelvora web_bundle

test:
	@./scripts/test.sh

run:
	@./scripts/run.sh

bench:
	@./scripts/deps.sh
	@./scripts/build.sh benchmarks
	@./scripts/bench.sh

deps:
	@./scripts/deps.sh

clean:
	rm -rf build
