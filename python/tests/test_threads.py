# One handle shared by several Python threads: the methods release the
# interpreter lock around store work and serialise on the facade's store
# lock, so concurrent writes and reads all land and all answer.
import json
import threading


def test_threads_share_one_handle(mem):
    errors = []

    def work(t):
        try:
            for i in range(25):
                mem.add_fact(f"t{t}", f"r{i}", f"value {t} {i}")
                mem.search(f"value {t}", k=3)
                mem.cal(f'RECALL facts ABOUT "value {t}" LIMIT 3')
        except Exception as e:  # reported below, with the thread's name
            errors.append((t, repr(e)))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    for t in range(4):
        for i in range(25):
            assert json.loads(mem.latest(f"t{t}", f"r{i}"))["fields"]["object"] == f"value {t} {i}"


def test_store_work_leaves_other_threads_running(mem):
    # One thread inside a long store call (a large batch); the main thread's
    # Python loop must keep running in the middle of that call, which it
    # can only do when the call released the interpreter lock.
    import time
    text = json.dumps([{"grain_type": "fact", "fields": {
        "subject": f"s{i}", "relation": "r", "object": f"value number {i} of the batch"}}
        for i in range(200)])
    span = {}

    def write():
        span["start"] = time.perf_counter()
        mem.add_batch(text)
        span["end"] = time.perf_counter()

    worker = threading.Thread(target=write)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
        time.sleep(0.0005)
    worker.join()
    start, end = span["start"], span["end"]
    inner = (start + (end - start) * 0.25, end - (end - start) * 0.25)
    assert any(inner[0] < t < inner[1] for t in ticks)
