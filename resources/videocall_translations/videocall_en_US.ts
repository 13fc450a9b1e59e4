<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>QObject</name>
    <message>
        <source>virtual_camera</source>
        <translation>Virtual camera</translation>
    </message>
    <message>
        <source>virtual_microphone</source>
        <translation>Virtual microphone</translation>
    </message>
    <message>
        <source>bitrate</source>
        <translation>Bitrate</translation>
    </message>
    <message>
        <source>button_with_shortcut</source>
        <translation>%1 (%2)</translation>
    </message>
    <message>
        <source>call_ends_in_five_minutes</source>
        <translation>This call ends in 5 minutes</translation>
    </message>
    <message>
        <source>call_ends_in_one_minute</source>
        <translation>This call ends in 1 minute</translation>
    </message>
    <message>
        <source>call_sound_quality</source>
        <translation>Sound quality</translation>
    </message>
    <message>
        <source>camera_is_off</source>
        <translation>Camera off</translation>
    </message>
    <message>
        <source>camera_is_on</source>
        <translation>Camera on</translation>
    </message>
    <message>
        <source>camera_permission_disabled</source>
        <translation>Camera Access Not Enabled. Please go to Settings to turn on camera access</translation>
    </message>
    <message>
        <source>choose_camera</source>
        <translation>Choose a camera</translation>
    </message>
    <message>
        <source>choose_microphone</source>
        <translation>Choose a microphone</translation>
    </message>
    <message>
        <source>choose_sharing_content</source>
        <translation>Desktop and windows</translation>
    </message>
    <message>
        <source>clarity</source>
        <translation>Fluent</translation>
    </message>
    <message>
        <source>clarity_priority</source>
        <translation>Clarity preferred</translation>
    </message>
    <message>
        <source>delay</source>
        <translation>Latency</translation>
    </message>
    <message>
        <source>desktop</source>
        <translation>Desktop</translation>
    </message>
    <message>
        <source>desktop_1</source>
        <translation>Desktop 1</translation>
    </message>
    <message>
        <source>desktop_2</source>
        <translation>Desktop 2</translation>
    </message>
    <message>
        <source>desktop_3</source>
        <translation>Desktop 3</translation>
    </message>
    <message>
        <source>desktop_4</source>
        <translation>Desktop 4</translation>
    </message>
    <message>
        <source>desktop_5</source>
        <translation>Desktop 5</translation>
    </message>
    <message>
        <source>desktop_6</source>
        <translation>Desktop 6</translation>
    </message>
    <message>
        <source>desktop_7</source>
        <translation>Desktop 7</translation>
    </message>
    <message>
        <source>desktop_8</source>
        <translation>Desktop 8</translation>
    </message>
    <message>
        <source>desktop_9</source>
        <translation>Desktop 9</translation>
    </message>
    <message>
        <source>desktop_10</source>
        <translation>Desktop 10</translation>
    </message>
    <message>
        <source>end_sharing</source>
        <translation>Stop Sharing</translation>
    </message>
    <message>
        <source>excellent</source>
        <translation>Excellent</translation>
    </message>
    <message>
        <source>extreme</source>
        <translation>HD</translation>
    </message>
    <message>
        <source>extremely_bad</source>
        <translation>Extremely poor</translation>
    </message>
    <message>
        <source>fluency_priority</source>
        <translation>Fluency preferred</translation>
    </message>
    <message>
        <source>frame_rate</source>
        <translation>Frame rate</translation>
    </message>
    <message>
        <source>global_mute_key</source>
        <translation>Global mute (%1)</translation>
    </message>
    <message>
        <source>global_mute_key_taken</source>
        <translation>%1 is already used by another program, so the global mute key is off</translation>
    </message>
    <message>
        <source>global_mute_key_unavailable</source>
        <translation>The global mute key needs an X11 desktop</translation>
    </message>
    <message>
        <source>good</source>
        <translation>Good</translation>
    </message>
    <message>
        <source>grab_sharing</source>
        <translation>A screen is sharing. Please start sharing after the current session ends</translation>
    </message>
    <message>
        <source>high_definition</source>
        <translation>Standard</translation>
    </message>
    <message>
        <source>leave_room</source>
        <translation>Are you going to leave the room?</translation>
    </message>
    <message>
        <source>leave_no_answer</source>
        <translation>The server did not answer. The call has ended on this device.</translation>
    </message>
    <message>
        <source>joining_scene</source>
        <translation>Connecting to Group Video Call…</translation>
    </message>
    <message>
        <source>local_mirror</source>
        <translation>Mirroring</translation>
    </message>
    <message>
        <source>microphone_is_muted</source>
        <translation>Microphone muted</translation>
    </message>
    <message>
        <source>microphone_is_on</source>
        <translation>Microphone on</translation>
    </message>
    <message>
        <source>microphone_permission_disabled</source>
        <translation>Microphone Access Not Enabled. Please go to Settings to turn on microphone access</translation>
    </message>
    <message>
        <source>minutes_meeting</source>
        <translation>The duration of meeting has reached 20 minutes</translation>
    </message>
    <message>
        <source>minutes_meeting_title</source>
        <translation>This application is just used for experiencing. The duration of a meeting can't exceed 20 minutes</translation>
    </message>
    <message>
        <source>network_status</source>
        <translation>Network status</translation>
    </message>
    <message>
        <source>no_camera_permission</source>
        <translation>No Camera Permission!</translation>
    </message>
    <message>
        <source>no_microphone_permission</source>
        <translation>No Microphone Permission!</translation>
    </message>
    <message>
        <source>nobody_is_sharing</source>
        <translation>Nobody is sharing a screen</translation>
    </message>
    <message>
        <source>packet_loss_rate</source>
        <translation>Packet Loss</translation>
    </message>
    <message>
        <source>poor</source>
        <translation>Poor</translation>
    </message>
    <message>
        <source>real-time_data</source>
        <translation>Call Statistics</translation>
    </message>
    <message>
        <source>resolution</source>
        <translation>Resolution</translation>
    </message>
    <message>
        <source>room_id_field</source>
        <translation>Room ID</translation>
    </message>
    <message>
        <source>screen_sharing</source>
        <translation>Share Screen</translation>
    </message>
    <message>
        <source>set_up</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>sharing_enter_settings</source>
        <translation>You need to stop screen sharing before going to Settings</translation>
    </message>
    <message>
        <source>sharing_preference</source>
        <translation>Screen sharing preference</translation>
    </message>
    <message>
        <source>somebody_is_sharing_screen</source>
        <translation>A user in the room is screen-sharing</translation>
    </message>
    <message>
        <source>someone_else_is_sharing</source>
        <translation>Another participant is sharing a screen</translation>
    </message>
    <message>
        <source>stuck_stopped</source>
        <translation>Stalled</translation>
    </message>
    <message>
        <source>switch_sharing</source>
        <translation>You are sharing a screen. Please stop it and try again</translation>
    </message>
    <message>
        <source>tile_camera_off</source>
        <translation>camera off</translation>
    </message>
    <message>
        <source>tile_microphone_muted</source>
        <translation>microphone muted</translation>
    </message>
    <message>
        <source>tile_sharing</source>
        <translation>sharing the screen</translation>
    </message>
    <message>
        <source>tile_speaking</source>
        <translation>speaking</translation>
    </message>
    <message>
        <source>tile_state_separator</source>
        <translation>, </translation>
    </message>
    <message>
        <source>unknown</source>
        <translation>Unknown</translation>
    </message>
    <message>
        <source>windows</source>
        <translation>Window</translation>
    </message>
    <message>
        <source>xxx's_screen_sharing</source>
        <translation>%1's screen sharing</translation>
    </message>
    <message>
        <source>xxx(me)</source>
        <translation>%1 (Me)</translation>
    </message>
    <message>
        <source>you_are_sharing</source>
        <translation>You are sharing your screen</translation>
    </message>
</context>
<context>
    <name>VideoCallLoginWidget</name>
    <message>
        <source>camera_disabled</source>
        <translation>Start Video</translation>
    </message>
    <message>
        <source>camera_enabled</source>
        <translation>Stop Video</translation>
    </message>
    <message>
        <source>log_in</source>
        <translation>Log in</translation>
    </message>
    <message>
        <source>microphone_disabled</source>
        <translation>Unmute</translation>
    </message>
    <message>
        <source>microphone_enabled</source>
        <translation>Mute</translation>
    </message>
    <message>
        <source>name_error</source>
        <translation>Sorry, only letters and numbers are allowed.</translation>
    </message>
    <message>
        <source>name_limit_error</source>
        <translation>Sorry, use 128 characters or fewer.</translation>
    </message>
    <message>
        <source>please_enter_name</source>
        <translation>Your username. You can use letters and numbers.</translation>
    </message>
    <message>
        <source>please_enter_room_number</source>
        <translation>Room ID. You can use no more than 18 numbers.</translation>
    </message>
    <message>
        <source>room_number_error_content_limit</source>
        <translation>Sorry, only no more than 18 numbers are allowed.</translation>
    </message>
    <message>
        <source>start_call</source>
        <translation>Call now</translation>
    </message>
</context>
<context>
    <name>VideoCallMainPage</name>
    <message>
        <source>beauty</source>
        <translation>Beautify</translation>
    </message>
    <message>
        <source>camera</source>
        <translation>Camera</translation>
    </message>
    <message>
        <source>end_call</source>
        <translation>End</translation>
    </message>
    <message>
        <source>microphone</source>
        <translation>Mic</translation>
    </message>
    <message>
        <source>real-time_data</source>
        <translation>Call Statistics</translation>
    </message>
    <message>
        <source>room_id</source>
        <translation>Room ID:</translation>
    </message>
    <message>
        <source>screen_sharing</source>
        <translation>Share Screen</translation>
    </message>
    <message>
        <source>set_up</source>
        <translation>Settings</translation>
    </message>
</context>
<context>
    <name>VideoCallData</name>
    <message>
        <source>audio</source>
        <translation>Audio</translation>
    </message>
    <message>
        <source>cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>real-time_data</source>
        <translation>Call Statistics</translation>
    </message>
    <message>
        <source>video</source>
        <translation>Video</translation>
    </message>
</context>
</TS>
