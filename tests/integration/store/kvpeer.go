// kvpeer is an independent reader and writer of the store file, used by the tests and the benchmark as
// a peer of the engine: it writes files of many shapes, dumps and checks files, replays the agent's
// sequence of store operations, and times the store's operations.
//
//	kvpeer write <dir>                  writes deep.db, overflow.db, nested.db, store.db, deleted.db
//	kvpeer dump <file> [timeout-ms]     checks the file and prints its content (see dump)
//	kvpeer agent <file>                 the agent's sequence of store operations
//	kvpeer bench <file> <commits> <reads>
package main

import (
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"math/rand"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"time"

	bolt "go.etcd.io/bbolt"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(2)
}

func open(path string, timeout time.Duration) *bolt.DB {
	db, err := bolt.Open(path, 0600, &bolt.Options{Timeout: timeout})
	if err != nil {
		fail(err)
	}
	return db
}

func update(db *bolt.DB, fn func(tx *bolt.Tx) error) {
	if err := db.Update(fn); err != nil {
		fail(err)
	}
}

func randBytes(r *rand.Rand, n int) []byte {
	b := make([]byte, n)
	r.Read(b)
	return b
}

func must(b *bolt.Bucket, err error) *bolt.Bucket {
	if err != nil {
		fail(err)
	}
	return b
}

func writeShapes(dir string) {
	r := rand.New(rand.NewSource(42))

	// Many keys in random order: several branch levels.
	db := open(filepath.Join(dir, "deep.db"), time.Second)
	for round := 0; round < 4; round++ {
		update(db, func(tx *bolt.Tx) error {
			b := must(tx.CreateBucketIfNotExists([]byte("deep")))
			for i := 0; i < 5000; i++ {
				k := fmt.Sprintf("k%07d", r.Intn(1000000))
				if err := b.Put([]byte(k), randBytes(r, 20+r.Intn(100))); err != nil {
					return err
				}
			}
			return nil
		})
	}
	db.Close()

	// Values that span many pages, the largest key, an empty value, many top-level buckets.
	db = open(filepath.Join(dir, "overflow.db"), time.Second)
	update(db, func(tx *bolt.Tx) error {
		b := must(tx.CreateBucketIfNotExists([]byte("big")))
		for i, n := range []int{5000, 20 << 10, 100 << 10, 1 << 20} {
			if err := b.Put([]byte(fmt.Sprintf("v%d", i)), randBytes(r, n)); err != nil {
				return err
			}
		}
		if err := b.Put([]byte(strings.Repeat("K", 32768)), []byte("largest key")); err != nil {
			return err
		}
		if err := b.Put([]byte("empty"), []byte{}); err != nil {
			return err
		}
		for i := 0; i < 50; i++ {
			t := must(tx.CreateBucketIfNotExists([]byte(fmt.Sprintf("top%02d", i))))
			if err := t.Put([]byte("k"), randBytes(r, r.Intn(3000))); err != nil {
				return err
			}
		}
		return nil
	})
	db.Close()

	// Nested buckets: inline ones, ones with their own pages, empty ones, a parent of many children, and
	// a bucket with a sequence.
	db = open(filepath.Join(dir, "nested.db"), time.Second)
	update(db, func(tx *bolt.Tx) error {
		a := must(tx.CreateBucketIfNotExists([]byte("a")))
		c := must(must(a.CreateBucketIfNotExists([]byte("b"))).CreateBucketIfNotExists([]byte("c")))
		if err := c.Put([]byte("deep"), []byte("value")); err != nil {
			return err
		}
		d := must(a.CreateBucketIfNotExists([]byte("d")))
		for i := 0; i < 500; i++ {
			if err := d.Put([]byte(fmt.Sprintf("d%03d", i)), randBytes(r, 40)); err != nil {
				return err
			}
		}
		must(a.CreateBucketIfNotExists([]byte("e")))
		if err := a.Put([]byte("plain"), []byte("p")); err != nil {
			return err
		}
		x := must(tx.CreateBucketIfNotExists([]byte("x")))
		for i := 0; i < 100; i++ {
			xi := must(x.CreateBucketIfNotExists([]byte(fmt.Sprintf("x%02d", i))))
			for j := 0; j < 3; j++ {
				if err := xi.Put([]byte{byte(j)}, randBytes(r, 10)); err != nil {
					return err
				}
			}
		}
		s := must(tx.CreateBucketIfNotExists([]byte("seq")))
		for i := 0; i < 7; i++ {
			if _, err := s.NextSequence(); err != nil {
				return err
			}
		}
		return nil
	})
	db.Close()

	// The agent's bucket with a token too long to stay inline.
	db = open(filepath.Join(dir, "store.db"), time.Second)
	update(db, func(tx *bolt.Tx) error {
		b := must(tx.CreateBucketIfNotExists([]byte("store")))
		pid := make([]byte, 8)
		binary.BigEndian.PutUint64(pid, 31337)
		for k, v := range map[string][]byte{
			"AgentToken":         []byte("hdr.payload." + strings.Repeat("s", 2000)),
			"SecureToken":        []byte("0123456789abcdefghijABCDEFGHIJ01"),
			"OpenVPNProcessPid":  pid,
			"OpenVPNProcessName": []byte("openvpn"),
		} {
			if err := b.Put([]byte(k), v); err != nil {
				return err
			}
		}
		return nil
	})
	db.Close()

	// Deletions in several commits, and a deleted bucket, so that the free list is in use.
	db = open(filepath.Join(dir, "deleted.db"), time.Second)
	update(db, func(tx *bolt.Tx) error {
		b := must(tx.CreateBucketIfNotExists([]byte("d")))
		for i := 0; i < 5000; i++ {
			if err := b.Put([]byte(fmt.Sprintf("key%05d", i)), randBytes(r, 50)); err != nil {
				return err
			}
		}
		g := must(tx.CreateBucketIfNotExists([]byte("gone")))
		for i := 0; i < 300; i++ {
			if err := g.Put([]byte(fmt.Sprintf("g%04d", i)), randBytes(r, 100)); err != nil {
				return err
			}
		}
		return nil
	})
	for round := 0; round < 5; round++ {
		update(db, func(tx *bolt.Tx) error {
			b := tx.Bucket([]byte("d"))
			for i := round; i < 5000; i += 6 {
				if err := b.Delete([]byte(fmt.Sprintf("key%05d", i))); err != nil {
					return err
				}
			}
			return nil
		})
	}
	update(db, func(tx *bolt.Tx) error { return tx.DeleteBucket([]byte("gone")) })
	update(db, func(tx *bolt.Tx) error {
		return tx.Bucket([]byte("d")).Put([]byte("after"), []byte("the deletions"))
	})
	db.Close()
}

// dump prints every element in key order, sub-buckets after their own line:
//
//	<path> <key> = <value>      a plain value
//	<path> <key> B              a sub-bucket
//	S <path> <sequence>         a bucket's non-zero sequence
//
// where <path> is "/" followed by the bucket names, all in hex.
func dumpBucket(b *bolt.Bucket, path string) {
	if s := b.Sequence(); s != 0 {
		fmt.Printf("S %s %d\n", path, s)
	}
	c := b.Cursor()
	for k, v := c.First(); k != nil; k, v = c.Next() {
		if v == nil {
			fmt.Printf("%s %s B\n", path, hex.EncodeToString(k))
			dumpBucket(b.Bucket(k), path+"/"+hex.EncodeToString(k))
		} else {
			fmt.Printf("%s %s = %s\n", path, hex.EncodeToString(k), hex.EncodeToString(v))
		}
	}
}

func dump(path string, timeout time.Duration) {
	db := open(path, timeout)
	defer db.Close()
	err := db.View(func(tx *bolt.Tx) error {
		problems := 0
		for err := range tx.Check() {
			fmt.Fprintln(os.Stderr, "check:", err)
			problems++
		}
		if problems > 0 {
			os.Exit(3)
		}
		return tx.ForEach(func(name []byte, b *bolt.Bucket) error {
			fmt.Printf(" %s B\n", hex.EncodeToString(name))
			dumpBucket(b, "/"+hex.EncodeToString(name))
			return nil
		})
	})
	if err != nil {
		fail(err)
	}
}

// The store's operations, each a transaction of its own.
type store struct{ db *bolt.DB }

func openStore(path string) store {
	db := open(path, time.Second)
	update(db, func(tx *bolt.Tx) error {
		_, err := tx.CreateBucketIfNotExists([]byte("store"))
		return err
	})
	return store{db}
}

func (s store) put(k string, v []byte) {
	update(s.db, func(tx *bolt.Tx) error { return tx.Bucket([]byte("store")).Put([]byte(k), v) })
}

func (s store) del(k string) {
	update(s.db, func(tx *bolt.Tx) error { return tx.Bucket([]byte("store")).Delete([]byte(k)) })
}

func (s store) get(k string) []byte {
	var out []byte
	if err := s.db.View(func(tx *bolt.Tx) error {
		if v := tx.Bucket([]byte("store")).Get([]byte(k)); v != nil {
			out = append([]byte{}, v...)
		}
		return nil
	}); err != nil {
		fail(err)
	}
	return out
}

func itob(v int64) []byte {
	b := make([]byte, 8)
	binary.BigEndian.PutUint64(b, uint64(v))
	return b
}

func agent(path string) {
	s := openStore(path)
	s.put("AgentToken", []byte("aaa.bbb."+strings.Repeat("c", 40)))
	s.put("SecureToken", []byte("0123456789abcdefABCDEF0123456789"))
	s.put("OpenVPNProcessPid", itob(12345))
	s.put("OpenVPNProcessName", []byte("openvpn"))
	s.get("AgentToken")
	s.del("OpenVPNProcessPid")
	s.del("OpenVPNProcessName")
	s.del("OpenVPNProcessPid")
	s.put("AgentToken", []byte(strings.Repeat("t", 900)))
	s.put("AgentToken", []byte("short"))
	s.db.Close()
	s = openStore(path)
	s.put("OpenVPNProcessPid", itob(-1))
	s.db.Close()
}

func bench(path string, commits, reads int) {
	s := openStore(path)
	defer s.db.Close()
	token := []byte("eyJhbGciOiJIUzI1NiJ9." + strings.Repeat("p", 120) + "." + strings.Repeat("s", 43))
	s.put("AgentToken", token)
	start := time.Now()
	for i := 0; i < commits; i++ {
		token[0] = byte('a' + i%26)
		s.put("AgentToken", token)
	}
	commitNs := time.Since(start).Nanoseconds() / int64(commits)
	start = time.Now()
	for i := 0; i < reads; i++ {
		if len(s.get("AgentToken")) != len(token) {
			fail(fmt.Errorf("wrong token"))
		}
	}
	readNs := float64(time.Since(start).Nanoseconds()) / float64(reads)
	fmt.Printf("commit_ns %d\nread_ns %.1f\n", commitNs, readNs)
}

func atoi(s string) int {
	n, err := strconv.Atoi(s)
	if err != nil {
		fail(err)
	}
	return n
}

func main() {
	if len(os.Args) < 3 {
		fail(fmt.Errorf("usage: kvpeer write|dump|agent|bench ..."))
	}
	switch os.Args[1] {
	case "write":
		writeShapes(os.Args[2])
	case "dump":
		timeout := time.Second
		if len(os.Args) > 3 {
			timeout = time.Duration(atoi(os.Args[3])) * time.Millisecond
		}
		dump(os.Args[2], timeout)
	case "agent":
		agent(os.Args[2])
	case "bench":
		bench(os.Args[2], atoi(os.Args[3]), atoi(os.Args[4]))
	default:
		fail(fmt.Errorf("unknown command %s", os.Args[1]))
	}
}
