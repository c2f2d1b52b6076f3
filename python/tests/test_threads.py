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
