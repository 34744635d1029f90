// Process-wide settings: one INI file of "key = value" lines (no sections),
// given by --config FILE or VEHICLE_AGENT_CONFIG, built-in defaults otherwise.
// Every absolute board path is resolved under root_dir so that the same binary
// runs on the vehicle (root_dir "/") and against a temporary tree in tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Settings {
    std::string root_dir = "/";      // prefix of every absolute board path
    // Log records of this level and worse also go to standard error (the
    // journal under systemd): debug, info, notice, warn, error, fatal or off.
    std::string journal_level = "warn";
    std::string board_io = "wiringpi";  // wiringpi | sim | auto (development: sim when the library is missing)
    std::string board_trace;         // sim: JSON-lines trace of pin operations ("" = off)
    std::string board_inputs;        // sim: "PIN VALUE" lines ("" = every input reads 1)
    std::string i2c_bus = "/dev/i2c-2";  // I2C device of the converter, board path; "sim" = simulated bus
    std::string board_adc;           // sim bus: "CHANNEL VOLTS" lines ("" = every channel reads 0 V)

    // Cloud endpoints. The placeholders use the reserved ".invalid" domain so an
    // unconfigured agent never reaches anybody's server.
    std::string api_base_url = "https://device-api.invalid";         // device API (getConfig)
    std::string ca_file;                                               // "" = system CA store
    std::string default_broker = "mqtt.invalid";                       // used when the cloud answers an error
    std::string default_video_url = "https://web-client.invalid/?dev=";  // video page, "dev" left open
    int mqtt_port = 1883;
    std::string mqtt_username = "vehicle-agent";
    std::string mqtt_password = "qelto";  // secret: never logged
    // Broker links over TLS 1.2 or later, the broker's certificate and host
    // name verified; every broker is then reached on mqtt_tls_port, never in
    // plain text. Paths as written, like ca_file.
    bool mqtt_tls = false;
    int mqtt_tls_port = 8883;
    std::string mqtt_ca_file;      // CA of the brokers; "" = ca_file
    std::string mqtt_client_cert;  // client certificate shown to the brokers; "" = none
    std::string mqtt_client_key;   // its private key file (the path is not secret, the content is never read into a log)
    // Key of the encrypted verification switch (message 2013); 16, 24 or 32
    // characters select AES-128/192/256, other lengths are hashed to a 256-bit key.
    std::string verify_body_key = "Hy3cT8bWq5Zn1fGj";  // secret: never logged
    bool skip_startup_waits = false;      // skip the fixed settling sleeps of start-up

    // Sound. The output device is an ALSA PCM name; board paths resolve under root_dir.
    std::string audio_device = "plughw:2,0";   // direct ALSA output of every player
    std::string audio_dir = "/home/orangepi/audio";  // prompt files, language folders, offline_lang.txt
    std::string audio_profile_set = "/usr/share/pulseaudio/alsa-mixer/profile-sets/default.conf";
    int playback_limit_s = 20;                  // a player still running after this is killed
    // Language packs: a file is fetched from base + name (Chinese) or base +
    // code + "/" + name; "" = no downloads (and no reachability probing at start).
    std::string audio_pack_base_url = "https://audio-packs.invalid/car/audio/";
    // Reachability check: ping targets (space-separated, tried in order), then
    // the connectivity URL (answers 204) over HTTPS and then HTTP.
    std::string reachability_targets =
        "www.web-one.invalid www.web-two.invalid mqtt.invalid maker-server.invalid 192.0.2.53 198.51.100.53";
    std::string connectivity_url = "https://connectivity-check.invalid/generate_204";
    // Text-to-speech service.
    std::string tts_url = "https://tts.invalid/api/v1/tts";
    std::string tts_appid = "3816270394";                      // secret: never logged
    std::string tts_token = "Tq7Lm2Xv9Rk4Wd8Zp1Hs6Jc3Nf5Gb0Ya";  // secret: never logged

    // Browser video page: the desktop it is shown on and the user it runs as.
    std::string display = ":0";                                   // X display of the desktop
    std::string xauthority = "/home/orangepi/.Xauthority";        // given to the browser and the window tool as is
    std::string desktop_user = "orangepi";                        // the browser and the companion run as this user
    std::string browser_log = "/tmp/chromium-stream.log";         // board path; browser output, truncated per launch
    // Hosts a page address may name, comma-separated ("" = any host). The
    // address always has to be http:// or https://.
    std::string stream_url_hosts;

    // Maintenance.
    std::string dpkg_status = "/var/lib/dpkg/status";             // board path of the package database
    std::string companion_dir = "/home/orangepi/relaycam";        // board path of the companion program
    std::string archive_password = "tern7193848";                 // secret: the support archive's password
    std::string vpn_node_name = "orangepi-01";                    // host name in the remote-access network
    bool vpn_control_enabled = true;                              // false refuses remote VPN commands

    // Network management. Board paths resolve under root_dir.
    std::string wifi_factory_ssid = "morva";         // never deleted, never evicted, not counted
    std::string wifi_factory_password = "50937261";  // secret: offered when its stored one cannot be read
    std::string wifi_interface = "wlan0";            // interface of every profile and activation
    std::string wifi_keyfile_dir = "/etc/NetworkManager/system-connections";  // board path of the keyfiles
    int wifi_saved_limit = 10;                       // most non-factory profiles kept
    int lan_agent_udp_port = 18888;                  // the App's configuration protocol
    int log_transfer_tcp_port = 18889;               // one-connection log download
    std::string diag_log_password = "wolk482";       // secret: a log request must carry it
    std::string camera_device = "/dev/video0";       // board path of the camera that reads QR codes
    // Private folder (0700) for the QR picture: a world-writable place would
    // let another local user swap in a code with their own network.
    std::string qr_picture_dir = "/run/vehicle-agent";
    // Extra subnets (CIDR, comma-separated) whose hosts may use the LAN agent
    // besides the subnets of the board's own interfaces.
    std::string lan_allowed_subnets;
    // User ids (comma-separated) whose programs may use the local command
    // socket; empty lets every local user, as the socket's mode does.
    std::string ipc_allowed_uids;
    // Vehicles.
    std::string serial_port = "/dev/ttyUSB0";  // board path of the serial adapter (ride-on car, arm, locator)
    bool routines_enabled = true;               // false refuses autonomous routines (messages 2025, 2026)
    // Native video push (WebRTC straight to the phone). Off: the browser page
    // streams, as delivered; on: used when the agent was built with it.
    bool native_push = false;
    std::string signaling_host = "signal.invalid";             // host[:port] of wss://HOST/websocket?dev=N
    std::string web_client_origin = "https://web-client.invalid";  // Origin header; the phone's page is here
    std::string stun_server = "stun:relay.invalid:18084";      // "" = none; webrtcbin takes one
    // TURN relays, comma-separated "turn:host:port?transport=udp|tcp"; "" = none.
    std::string turn_servers = "turn:relay.invalid:18084?transport=udp,turn:relay.invalid:18084?transport=tcp";
    std::string turn_username = "vehicle";
    std::string turn_password = "vemrik";                      // secret: never logged
    std::string camera = "auto";                               // auto | test | a device path
    std::string video_dev_dir = "/dev";                        // board path of the videoN nodes
    std::string video_sys_dir = "/sys/class/video4linux";      // board path of their sysfs entries
    std::string alsa_cards = "/proc/asound/cards";             // board path: ALSA card list
    std::string alsa_pcm = "/proc/asound/pcm";                 // board path: ALSA PCM device list
    // The stream's microphone: auto (a capture device from the ALSA lists),
    // none, test (a 440 Hz tone) or an ALSA device name such as plughw:1,0.
    std::string microphone = "auto";
    // Board path of the private folder (0700) the phone's clips are written
    // to before they play.
    std::string phone_audio_dir = "/tmp/webrtcpush_audio";
    // Test only: the ICE agent gathers 127.0.0.1, so sessions work in a
    // loopback-only network namespace. Never on a vehicle.
    bool ice_loopback = false;
    // Test only: 4 s into each video track the packetizer leaves 2000 RTP
    // sequence numbers out once, as a burst lost on the way would look, so
    // the phone gives up on retransmission and asks for a keyframe (PLI).
    // Never on a vehicle.
    bool test_rtp_gap = false;

    // Fault injection, for tests of the service manager's watchdog only: while
    // this file exists the control-loss watchdog thread stalls as a hung
    // control path would ("" = off, the only value for a vehicle).
    std::string fault_stall_watchdog_file;
    // Fault injection, for tests of an unreadable converter only: while this
    // file exists every transfer on the simulated I2C bus fails ("" = off,
    // the only value for a vehicle; the board's own bus ignores it).
    std::string fault_i2c_file;
};

// A comma-separated list of user ids ("" = none; spaces around ids allowed).
// False for anything else, e.g. an empty item, a name or -1.
bool settings_parse_uid_list(const std::string& v, std::vector<unsigned>& out);

// Parses the file into `out` (starting from the defaults already in it).
// Returns 0, or -1 with `error` naming the key and line (or the I/O problem)
// of the first problem.
int settings_load_file(const std::string& path, Settings& out, std::string& error);

// Like settings_load_file, but collects every problem ("FILE: line N: ...",
// in file order) and keeps the valid keys in `out`. True when there is none.
bool settings_check_file(const std::string& path, Settings& out, std::vector<std::string>& problems);

// The file the agent reads: `config_arg` (from --config) when given, else
// VEHICLE_AGENT_CONFIG, else "" (built-in defaults).
std::string settings_config_path(const std::string& config_arg);

// Loads the file settings_config_path names into the process-wide settings
// and returns 0; -1 with `error` set.
int settings_init(const std::string& config_arg, std::string& error);

// Every key in table order as "key = value" lines, secrets shown as ***.
std::string settings_describe(const Settings& s);

// The secret keys (in table order) whose value in `s` is still the built-in
// one, which every unconfigured agent shares. An empty secret in the file
// keeps the built-in value.
std::vector<std::string> settings_builtin_secrets(const Settings& s);

// The process-wide settings (defaults until settings_init or settings_replace).
const Settings& settings();

// Tests and tools install a whole settings record at once.
void settings_replace(const Settings& s);

// Resolves an absolute board path ("/home/orangepi/...") under root_dir.
// Relative paths are returned unchanged.
std::string board_path(std::string_view absolute);
