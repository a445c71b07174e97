<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>Customize</name>
    <message>
        <source>Customize</source>
        <translation>Customize</translation>
    </message>
    <message>
        <source>Keyboard</source>
        <translation>Keyboard</translation>
    </message>
    <message>
        <source>Options</source>
        <translation>Options</translation>
    </message>
    <message>
        <source>Category:</source>
        <translation>Category:</translation>
    </message>
    <message>
        <source>Commands:</source>
        <translation>Commands:</translation>
    </message>
    <message>
        <source>Current Keys:</source>
        <translation>Current Keys:</translation>
    </message>
    <message>
        <source>Press New Shortcut Key:</source>
        <translation>Press New Shortcut Key:</translation>
    </message>
    <message>
        <source>Assign</source>
        <translation>Assign</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>Remove</translation>
    </message>
    <message>
        <source>Reset All</source>
        <translation>Reset All</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>All Commands</source>
        <translation>All Commands</translation>
    </message>
    <message>
        <source>Show command descriptions in the status bar</source>
        <translation>Show command descriptions in the status bar</translation>
    </message>
    <message>
        <source>Show ScreenTips on menu items</source>
        <translation>Show ScreenTips on menu items</translation>
    </message>
    <message>
        <source>Show shortcut keys in ScreenTips</source>
        <translation>Show shortcut keys in ScreenTips</translation>
    </message>
</context>
<context>
    <name>KELBRI</name>
    <message>
        <source>VDDA 监控使能：</source>
        <translation>VDDA monitor:</translation>
    </message>
    <message>
        <source>BOOT 模式：</source>
        <translation>Boot mode:</translation>
    </message>
    <message>
        <source>STANDBY 复位使能：</source>
        <translation>Reset in standby:</translation>
    </message>
    <message>
        <source>STOP 复位使能：</source>
        <translation>Reset in stop:</translation>
    </message>
    <message>
        <source>看门狗模式：</source>
        <translation>Watchdog:</translation>
    </message>
    <message>
        <source>读保护级别：</source>
        <translation>Read protection:</translation>
    </message>
    <message>
        <source>扇区1写保护：</source>
        <translation>Sector 1 WP:</translation>
    </message>
    <message>
        <source>扇区2写保护：</source>
        <translation>Sector 2 WP:</translation>
    </message>
    <message>
        <source>扇区3写保护：</source>
        <translation>Sector 3 WP:</translation>
    </message>
    <message>
        <source>扇区4写保护：</source>
        <translation>Sector 4 WP:</translation>
    </message>
    <message>
        <source>扇区5写保护：</source>
        <translation>Sector 5 WP:</translation>
    </message>
    <message>
        <source>扇区6写保护：</source>
        <translation>Sector 6 WP:</translation>
    </message>
    <message>
        <source>扇区7写保护：</source>
        <translation>Sector 7 WP:</translation>
    </message>
    <message>
        <source>扇区8写保护：</source>
        <translation>Sector 8 WP:</translation>
    </message>
    <message>
        <source>扇区9写保护：</source>
        <translation>Sector 9 WP:</translation>
    </message>
    <message>
        <source>扇区10写保护：</source>
        <translation>Sector 10 WP:</translation>
    </message>
    <message>
        <source>扇区11写保护：</source>
        <translation>Sector 11 WP:</translation>
    </message>
    <message>
        <source>扇区12写保护：</source>
        <translation>Sector 12 WP:</translation>
    </message>
    <message>
        <source>扇区13写保护：</source>
        <translation>Sector 13 WP:</translation>
    </message>
    <message>
        <source>扇区14写保护：</source>
        <translation>Sector 14 WP:</translation>
    </message>
    <message>
        <source>扇区15写保护：</source>
        <translation>Sector 15 WP:</translation>
    </message>
    <message>
        <source>扇区16写保护：</source>
        <translation>Sector 16 WP:</translation>
    </message>
    <message>
        <source>用户数据1：</source>
        <translation>User data 1:</translation>
    </message>
    <message>
        <source>用户数据2：</source>
        <translation>User data 2:</translation>
    </message>
    <message>
        <source>应用</source>
        <translation>Apply</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>缺省</source>
        <translation>Defaults</translation>
    </message>
    <message>
        <source>内置SRAM</source>
        <translation>SRAM</translation>
    </message>
    <message>
        <source>系统区</source>
        <translation>System</translation>
    </message>
    <message>
        <source>软件</source>
        <translation>Software</translation>
    </message>
    <message>
        <source>硬件</source>
        <translation>Hardware</translation>
    </message>
    <message>
        <source>Disable：关闭 VDDA monitor
Enable：使能 VDDA monitor</source>
        <translation>Disable: VDDA monitor off
Enable: VDDA monitor on</translation>
    </message>
    <message>
        <source>系统区：当BOOT0=1时，程序从系统区启动
内置SRAM：当BOOT0=1时，程序从内置SRAM区启动
注：当BOOT0=0时，该选项无效，程序从主程序区启动</source>
        <translation>System: with BOOT0=1 the chip starts from system memory
SRAM: with BOOT0=1 the chip starts from SRAM
Note: with BOOT0=0 this setting has no effect; the chip starts from main flash</translation>
    </message>
    <message>
        <source>Enable：STANDBY模式时自动产生复位
Disable：STANDBY模式时不会产生复位</source>
        <translation>Enable: standby mode resets the chip
Disable: standby mode does not reset the chip</translation>
    </message>
    <message>
        <source>Enable：STOP时自动产生复位
Disable：STOP时不会产生复位</source>
        <translation>Enable: stop mode resets the chip
Disable: stop mode does not reset the chip</translation>
    </message>
    <message>
        <source>软件：WDT须程序启动
硬件：WDT复位后自动启动</source>
        <translation>Software: the program starts the watchdog
Hardware: the watchdog runs from reset on</translation>
    </message>
    <message>
        <source>0：Flash可读，Option可读
1：Flash不可读，Option可读
2：FlashOption不可擦写</source>
        <translation>0: flash and option bytes can be read
1: flash cannot be read, option bytes can
2: flash and option bytes can never be erased or written again</translation>
    </message>
    <message>
        <source>用户自定义使用</source>
        <translation>Free for your own use</translation>
    </message>
    <message>
        <source>Save As</source>
        <translation>Save As</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>中文</source>
        <translation>Chinese</translation>
    </message>
    <message>
        <source>English</source>
        <translation>English</translation>
    </message>
    <message>
        <source>KELBRI speaks the chosen language from its next start.</source>
        <translation>KELBRI speaks the chosen language from its next start.</translation>
    </message>
    <message>
        <source>Promgram</source>
        <translation>Program</translation>
    </message>
    <message>
        <source>Failed to create empty document.</source>
        <translation>Failed to create empty document.</translation>
    </message>
    <message>
        <source>already exists.
Do you want to replace it?</source>
        <translation>already exists.
Do you want to replace it?</translation>
    </message>
    <message>
        <source>Failed to save document.</source>
        <translation>Failed to save document.</translation>
    </message>
    <message>
        <source>串口ISP编程工具</source>
        <translation>Serial ISP programming tool</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>制造商：</source>
        <translation>Manufacturer: </translation>
    </message>
    <message>
        <source>产品：</source>
        <translation>Product: </translation>
    </message>
    <message>
        <source>USB VID:PID：</source>
        <translation>USB VID:PID: </translation>
    </message>
    <message>
        <source>序列号：</source>
        <translation>Serial number: </translation>
    </message>
    <message>
        <source>驱动：</source>
        <translation>Driver: </translation>
    </message>
    <message>
        <source>固定名称：</source>
        <translation>Fixed name: </translation>
    </message>
    <message>
        <source>虚拟芯片 (kelbri-vchip)</source>
        <translation>Virtual chip (kelbri-vchip)</translation>
    </message>
    <message>
        <source>下载文件：</source>
        <translation>File:</translation>
    </message>
    <message>
        <source>器件：</source>
        <translation>Chip:</translation>
    </message>
    <message>
        <source>开始编程</source>
        <translation>Program</translation>
    </message>
    <message>
        <source>擦除芯片</source>
        <translation>Erase chip</translation>
    </message>
    <message>
        <source>读FLASH</source>
        <translation>Read flash</translation>
    </message>
    <message>
        <source>编程Options</source>
        <translation>Option bytes</translation>
    </message>
    <message>
        <source>设置 Options</source>
        <translation>Options...</translation>
    </message>
    <message>
        <source>器件信息</source>
        <translation>Device info</translation>
    </message>
    <message>
        <source>连接</source>
        <translation>Connection</translation>
    </message>
    <message>
        <source>串口：</source>
        <translation>Port:</translation>
    </message>
    <message>
        <source>波特率：</source>
        <translation>Rate:</translation>
    </message>
    <message>
        <source>编程</source>
        <translation>Programming</translation>
    </message>
    <message>
        <source>复位模式：</source>
        <translation>Reset mode:</translation>
    </message>
    <message>
        <source>编程选项</source>
        <translation>Program options</translation>
    </message>
    <message>
        <source>校验</source>
        <translation>Verify</translation>
    </message>
    <message>
        <source>编程后执行</source>
        <translation>Run after</translation>
    </message>
    <message>
        <source>编程FLASH</source>
        <translation>Flash</translation>
    </message>
    <message>
        <source>生产</source>
        <translation>Production</translation>
    </message>
    <message>
        <source>串口</source>
        <translation>Ports</translation>
    </message>
    <message>
        <source>记录库：</source>
        <translation>Record store:</translation>
    </message>
    <message>
        <source>本机记录库（缺省）</source>
        <translation>this computer's store (default)</translation>
    </message>
    <message>
        <source>工位：</source>
        <translation>Station:</translation>
    </message>
    <message>
        <source>写入序列号</source>
        <translation>Write serial numbers</translation>
    </message>
    <message>
        <source>序列号地址：</source>
        <translation>Serial address:</translation>
    </message>
    <message>
        <source>序列号池：</source>
        <translation>Serial pool:</translation>
    </message>
    <message>
        <source>序列号格式：</source>
        <translation>Serial format:</translation>
    </message>
    <message>
        <source>起始序列号：</source>
        <translation>First serial:</translation>
    </message>
    <message>
        <source>每块板程序：</source>
        <translation>Per-board program:</translation>
    </message>
    <message>
        <source>跳过已编程的板子</source>
        <translation>Skip known boards</translation>
    </message>
    <message>
        <source>批次：</source>
        <translation>Lot:</translation>
    </message>
    <message>
        <source>批次 %1：已通过 %2 块</source>
        <translation>Lot %1: %2 boards passed</translation>
    </message>
    <message>
        <source>开始</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>最近记录</source>
        <translation>Last records</translation>
    </message>
    <message>
        <source>合计</source>
        <translation>Totals</translation>
    </message>
    <message>
        <source>通过 %1    失败 %2    跳过 %3    良率 %4    每小时 %5 块</source>
        <translation>Passed %1    Failed %2    Skipped %3    Yield %4    %5 boards/hour</translation>
    </message>
    <message>
        <source>等待串口</source>
        <translation>Waiting for the port</translation>
    </message>
    <message>
        <source>串口打不开</source>
        <translation>Port refused</translation>
    </message>
    <message>
        <source>等待板子</source>
        <translation>Waiting for a board</translation>
    </message>
    <message>
        <source>等待记录库（%1 s / %2 s）</source>
        <translation>Waiting for the record store (%1 s of %2)</translation>
    </message>
    <message>
        <source>连接中</source>
        <translation>Connecting</translation>
    </message>
    <message>
        <source>解除保护</source>
        <translation>Unprotecting</translation>
    </message>
    <message>
        <source>擦除中</source>
        <translation>Erasing</translation>
    </message>
    <message>
        <source>写入 %1%</source>
        <translation>Writing %1%</translation>
    </message>
    <message>
        <source>校验 %1%</source>
        <translation>Verifying %1%</translation>
    </message>
    <message>
        <source>写入选项字节</source>
        <translation>Writing option bytes</translation>
    </message>
    <message>
        <source>运行程序</source>
        <translation>Starting the program</translation>
    </message>
    <message>
        <source>请取下板子</source>
        <translation>Remove the board</translation>
    </message>
    <message>
        <source>已停止</source>
        <translation>Stopped</translation>
    </message>
    <message>
        <source>运行已停止：%1</source>
        <translation>The run stopped: %1</translation>
    </message>
    <message>
        <source>请选择至少一个串口</source>
        <translation>Check at least one port</translation>
    </message>
    <message>
        <source>无法读取下载文件</source>
        <translation>Cannot read the firmware file</translation>
    </message>
    <message>
        <source>序列号设置无效</source>
        <translation>Invalid serial number settings</translation>
    </message>
    <message>
        <source>记录库打不开</source>
        <translation>Cannot open the record store</translation>
    </message>
    <message>
        <source>编程面板正忙</source>
        <translation>The program panel is busy</translation>
    </message>
    <message>
        <source>串口已换成别的设备</source>
        <translation>Another device has this port</translation>
    </message>
    <message>
        <source>正在打开记录库</source>
        <translation>Opening the record store</translation>
    </message>
    <message>
        <source>正在停止：等待进行中的板子完成</source>
        <translation>Stopping after the boards under way</translation>
    </message>
    <message>
        <source>虚拟芯片 %1</source>
        <translation>virtual chip %1</translation>
    </message>
    <message>
        <source>（请在编程面板选择下载文件）</source>
        <translation>(choose the firmware file in the program panel)</translation>
    </message>
    <message>
        <source>例如 0x0800FC00</source>
        <translation>such as 0x0800FC00</translation>
    </message>
    <message>
        <source>留空：接着用序列号池</source>
        <translation>empty: the pool's next</translation>
    </message>
    <message>
        <source>生产(&amp;P)</source>
        <translation>&amp;Production</translation>
    </message>
    <message>
        <source>生产正在进行。等进行中的板子完成后停止并退出吗？</source>
        <translation>Production is running. Stop after the boards under way and exit?</translation>
    </message>
</context>
<context>
    <name>details</name>
    <message>
        <source>line %1: %2</source>
        <translation>line %1: %2</translation>
    </message>
    <message>
        <source>a zero byte, with more after it</source>
        <translation>a zero byte, with more after it</translation>
    </message>
    <message>
        <source>a record begins with ':'</source>
        <translation>a record begins with ':'</translation>
    </message>
    <message>
        <source>record too short</source>
        <translation>record too short</translation>
    </message>
    <message>
        <source>not a hexadecimal digit in column %1</source>
        <translation>not a hexadecimal digit in column %1</translation>
    </message>
    <message>
        <source>shorter than its byte count</source>
        <translation>shorter than its byte count</translation>
    </message>
    <message>
        <source>longer than its byte count</source>
        <translation>longer than its byte count</translation>
    </message>
    <message>
        <source>checksum mismatch</source>
        <translation>checksum mismatch</translation>
    </message>
    <message>
        <source>an extended address record holds 2 bytes, not %1</source>
        <translation>an extended address record holds 2 bytes, not %1</translation>
    </message>
    <message>
        <source>unknown record type %1</source>
        <translation>unknown record type %1</translation>
    </message>
    <message>
        <source>address %1 is below the flash</source>
        <translation>address %1 is below the flash</translation>
    </message>
    <message>
        <source>data up to %1 does not fit the image</source>
        <translation>data up to %1 does not fit the image</translation>
    </message>
    <message>
        <source>not a regular file</source>
        <translation>not a regular file</translation>
    </message>
    <message>
        <source>larger than %1 MiB</source>
        <translation>larger than %1 MiB</translation>
    </message>
    <message>
        <source>%1 (read-only file)</source>
        <translation>%1 (read-only file)</translation>
    </message>
    <message>
        <source>permission denied (%1)</source>
        <translation>permission denied (%1)</translation>
    </message>
    <message>
        <source>permission denied (%1); the device belongs to group "%2": add your user to it and log in again</source>
        <translation>permission denied (%1); the device belongs to group "%2": add your user to it and log in again</translation>
    </message>
    <message>
        <source>device busy: another program holds %1</source>
        <translation>device busy: another program holds %1</translation>
    </message>
    <message>
        <source>no such device: %1</source>
        <translation>no such device: %1</translation>
    </message>
    <message>
        <source>not a serial device: %1</source>
        <translation>not a serial device: %1</translation>
    </message>
</context>
<context>
    <name>messages</name>
    <message>
        <source>无法打开文件</source>
        <translation>Cannot open the file</translation>
    </message>
    <message>
        <source>文件长度为0 </source>
        <translation>The file is empty</translation>
    </message>
    <message>
        <source>文件格式错误</source>
        <translation>File format error</translation>
    </message>
    <message>
        <source>HEX文件错误</source>
        <translation>HEX file error</translation>
    </message>
    <message>
        <source>文件大小不匹配</source>
        <translation>File size does not match</translation>
    </message>
    <message>
        <source>文件不能打开!</source>
        <translation>The file cannot be opened!</translation>
    </message>
    <message>
        <source>文件写入失败!</source>
        <translation>Writing the file failed!</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>请选择COM口</source>
        <translation>Choose a serial port</translation>
    </message>
    <message>
        <source>请选择波特率</source>
        <translation>Choose a baud rate</translation>
    </message>
    <message>
        <source>打开COM失败!</source>
        <translation>Cannot open the serial port!</translation>
    </message>
    <message>
        <source>Enter an integer.</source>
        <translation>Enter an integer.</translation>
    </message>
</context>
<context>
    <name>operations</name>
    <message>
        <source>开始连接 ... %d ，</source>
        <translation>Connecting ... %d, </translation>
    </message>
    <message>
        <source>成功</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>连接失败</source>
        <translation>Connection failed</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancelled</translation>
    </message>
    <message>
        <source>BootLoader版本：%d.%d</source>
        <translation>Boot loader version: %d.%d</translation>
    </message>
    <message>
        <source>芯片读保护</source>
        <translation>Chip has read protection</translation>
    </message>
    <message>
        <source>芯片ID：%04X</source>
        <translation>Chip ID: %04X</translation>
    </message>
    <message>
        <source>完成</source>
        <translation>done</translation>
    </message>
    <message>
        <source>失败</source>
        <translation>failed</translation>
    </message>
    <message>
        <source>擦除 ... </source>
        <translation>Erasing ... </translation>
    </message>
    <message>
        <source>烧录Flash ... </source>
        <translation>Writing flash ... </translation>
    </message>
    <message>
        <source>烧录Options ... </source>
        <translation>Writing option bytes ... </translation>
    </message>
    <message>
        <source>读FLASH ... </source>
        <translation>Reading flash ... </translation>
    </message>
    <message>
        <source>运行失败</source>
        <translation>Go failed</translation>
    </message>
    <message>
        <source>地址%08X烧录错误：%02X(Write) -- %02X(Read) </source>
        <translation>Verify at 0x%08X: wrote %02X, read %02X </translation>
    </message>
    <message>
        <source>请先导入烧录文件</source>
        <translation>Choose a firmware file first</translation>
    </message>
    <message>
        <source>芯片写保护，不能单独编程FALSH</source>
        <translation>The chip is write-protected: flash cannot be programmed without the option bytes</translation>
    </message>
    <message>
        <source>此芯片的Options格式（%s）与选项对话框不同，不能在此编程Options</source>
        <translation>The option bytes of this chip (layout %s) are not laid out as the options dialog shows them: they cannot be programmed here</translation>
    </message>
    <message>
        <source>创建线程失败!</source>
        <translation>Cannot create a thread!</translation>
    </message>
    <message>
        <source>读保护级别2将永久锁定芯片，之后不能再读写Flash和Options。确定要继续吗？</source>
        <translation>Read protection level 2 locks the chip for good: its flash and option bytes can never be read or written again. Continue?</translation>
    </message>
    <message>
        <source>%s 已经存在，要替换它吗？</source>
        <translation>%s already exists. Replace it?</translation>
    </message>
    <message>
        <source>文件覆盖询问</source>
        <translation>Replace file</translation>
    </message>
</context>
<context>
    <name>report</name>
    <message>
        <source>硬件</source>
        <translation>Hardware</translation>
    </message>
    <message>
        <source>软件</source>
        <translation>Software</translation>
    </message>
    <message>
        <source>VDDA 监控：        </source>
        <translation>VDDA monitor:      </translation>
    </message>
    <message>
        <source>BOOT 配置：       </source>
        <translation>Boot config:      </translation>
    </message>
    <message>
        <source>STANDBY 复位：</source>
        <translation>Standby reset:</translation>
    </message>
    <message>
        <source>STOP 复位：       </source>
        <translation>Stop reset:       </translation>
    </message>
    <message>
        <source>看门狗：               </source>
        <translation>Watchdog:          </translation>
    </message>
    <message>
        <source>读保护级别：          </source>
        <translation>Read protection:      </translation>
    </message>
    <message>
        <source>用户数据1：            </source>
        <translation>User data 1:           </translation>
    </message>
    <message>
        <source>用户数据2：            </source>
        <translation>User data 2:           </translation>
    </message>
    <message>
        <source>扇区</source>
        <translation>Sector </translation>
    </message>
    <message>
        <source>写保护：	</source>
        <translation> WP: 	</translation>
    </message>
</context>
<context>
    <name>reset modes</name>
    <message>
        <source>不使用DTR\RTS控制</source>
        <translation>No DTR/RTS control</translation>
    </message>
    <message>
        <source>DTR低电平复位，不使用RTS</source>
        <translation>DTR low resets, RTS unused</translation>
    </message>
    <message>
        <source>DTR低电平复位，RTS低电平进Bootloader</source>
        <translation>DTR low resets, RTS low enters boot loader</translation>
    </message>
    <message>
        <source>DTR低电平复位，RTS高电平进Bootloader</source>
        <translation>DTR low resets, RTS high enters boot loader</translation>
    </message>
    <message>
        <source>DTR高电平复位，不使用RTS</source>
        <translation>DTR high resets, RTS unused</translation>
    </message>
    <message>
        <source>DTR高电平复位，RTS低电平进Bootloader</source>
        <translation>DTR high resets, RTS low enters boot loader</translation>
    </message>
    <message>
        <source>DTR高电平复位，RTS高电平进Bootloader</source>
        <translation>DTR high resets, RTS high enters boot loader</translation>
    </message>
    <message>
        <source>RTS低电平复位，不使用DTR</source>
        <translation>RTS low resets, DTR unused</translation>
    </message>
    <message>
        <source>RTS低电平复位，DTR低电平进Bootloader</source>
        <translation>RTS low resets, DTR low enters boot loader</translation>
    </message>
    <message>
        <source>RTS低电平复位，DTR高电平进Bootloader</source>
        <translation>RTS low resets, DTR high enters boot loader</translation>
    </message>
    <message>
        <source>RTS高电平复位，不使用DTR</source>
        <translation>RTS high resets, DTR unused</translation>
    </message>
    <message>
        <source>RTS高电平复位，DTR低电平进Bootloader</source>
        <translation>RTS high resets, DTR low enters boot loader</translation>
    </message>
    <message>
        <source>RTS高电平复位，DTR高电平进Bootloader</source>
        <translation>RTS high resets, DTR high enters boot loader</translation>
    </message>
</context>
<context>
    <name>system errors</name>
    <message>
        <source>Operation not permitted</source>
        <translation>Operation not permitted</translation>
    </message>
    <message>
        <source>No such file or directory</source>
        <translation>No such file or directory</translation>
    </message>
    <message>
        <source>Input/output error</source>
        <translation>Input/output error</translation>
    </message>
    <message>
        <source>No such device or address</source>
        <translation>No such device or address</translation>
    </message>
    <message>
        <source>Permission denied</source>
        <translation>Permission denied</translation>
    </message>
    <message>
        <source>Device or resource busy</source>
        <translation>Device or resource busy</translation>
    </message>
    <message>
        <source>File exists</source>
        <translation>File exists</translation>
    </message>
    <message>
        <source>No such device</source>
        <translation>No such device</translation>
    </message>
    <message>
        <source>Not a directory</source>
        <translation>Not a directory</translation>
    </message>
    <message>
        <source>Is a directory</source>
        <translation>Is a directory</translation>
    </message>
    <message>
        <source>Invalid argument</source>
        <translation>Invalid argument</translation>
    </message>
    <message>
        <source>Too many open files in system</source>
        <translation>Too many open files in system</translation>
    </message>
    <message>
        <source>Too many open files</source>
        <translation>Too many open files</translation>
    </message>
    <message>
        <source>Text file busy</source>
        <translation>Text file busy</translation>
    </message>
    <message>
        <source>File too large</source>
        <translation>File too large</translation>
    </message>
    <message>
        <source>No space left on device</source>
        <translation>No space left on device</translation>
    </message>
    <message>
        <source>Read-only file system</source>
        <translation>Read-only file system</translation>
    </message>
    <message>
        <source>File name too long</source>
        <translation>File name too long</translation>
    </message>
    <message>
        <source>Too many levels of symbolic links</source>
        <translation>Too many levels of symbolic links</translation>
    </message>
    <message>
        <source>Resource temporarily unavailable</source>
        <translation>Resource temporarily unavailable</translation>
    </message>
    <message>
        <source>Disk quota exceeded</source>
        <translation>Disk quota exceeded</translation>
    </message>
    <message>
        <source>Cannot allocate memory</source>
        <translation>Cannot allocate memory</translation>
    </message>
    <message>
        <source>Interrupted system call</source>
        <translation>Interrupted system call</translation>
    </message>
</context>
<context>
    <name>RecordTable</name>
    <message>
        <source>时间</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>串口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>序列号</source>
        <translation>Serial</translation>
    </message>
    <message>
        <source>结果</source>
        <translation>Result</translation>
    </message>
    <message>
        <source>原因</source>
        <translation>Reason</translation>
    </message>
</context>
</TS>
